// The window's pixels from the X server, encoded as PNG through a private
// temporary file. The only unit that includes the X and PNG headers of the
// capture module.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "capture/feedback_capture.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/x11_connection.hpp"

// Last: the X headers define macros (Status, Bool, None) that our headers
// would trip over.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

namespace feedback_capture::x11 {

namespace {

constexpr const char* kCaptureFailed = "Could not capture the screen. On macOS 13 and earlier, paste a screenshot instead. (";

struct Image {
  uint32_t width = 0, height = 0;
  std::vector<unsigned char> rgba;
};

struct XImageHandle {
  XImage* image = nullptr;
  ~XImageHandle() {
    if (image) XDestroyImage(image);
  }
};

// The bits of one colour channel, scaled to 8 bits by its mask.
unsigned char channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = __builtin_ctzl(mask);
  unsigned long max = mask >> shift;
  unsigned long value = (pixel & mask) >> shift;
  return static_cast<unsigned char>(max == 255 ? value : (value * 255 + max / 2) / max);
}

std::string millis_name(int64_t ms, int attempt) {
  std::string name = "tessivar-feedback-" + std::to_string(ms < 0 ? 0 : ms);
  if (attempt > 0) name += "-" + std::to_string(attempt);
  return name + ".png";
}

// A new file of ours, never an existing one or a link: a name taken in the
// same millisecond gets "-1", "-2", ... before ".png".
Result<std::pair<std::filesystem::path, core::UniqueFd>> create_temporary() {
  auto base = files::private_temp_base();
  if (!base) return fail("Could not write a temporary screenshot.");
  int64_t ms = timeutil::unix_millis(timeutil::now());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto path = *base / millis_name(ms, attempt);
    if (!text::is_valid_utf8(path.native())) return fail("Could not write a temporary screenshot.");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(path, core::UniqueFd(fd));
    if (errno != EEXIST) break;
  }
  return fail("Could not write a temporary screenshot.");
}

struct PngError {
  std::string text;
};

void on_png_error(png_structp png, png_const_charp message) {
  static_cast<PngError*>(png_get_error_ptr(png))->text = message ? message : "PNG error";
  png_longjmp(png, 1);
}
void on_png_warning(png_structp, png_const_charp) {}

void write_fd(png_structp png, png_bytep data, png_size_t size) {
  int fd = *static_cast<int*>(png_get_io_ptr(png));
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) png_error(png, std::strerror(n < 0 ? errno : EIO));
    data += n;
    size -= static_cast<size_t>(n);
  }
}
void flush_fd(png_structp) {}

// Encodes the image into `fd`; the error text on failure.
Result<void> encode_png(int fd, const Image& image) {
  PngError error;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, on_png_error, on_png_warning);
  if (!png) return fail("cannot create the PNG encoder");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return fail("cannot create the PNG encoder");
  }
  // Nothing with a destructor may live between setjmp and the libpng calls.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail(error.text);
  }
  png_set_write_fn(png, const_cast<int*>(&fd), write_fd, flush_fd);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < image.height; ++y)
    png_write_row(png, const_cast<png_bytep>(image.rgba.data() + static_cast<size_t>(y) * image.width * 4));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return {};
}

// The window's pixels as opaque RGBA, on a connection of the call's own.
Result<Image> grab(uint32_t window, double scale) {
  // No permission exists to ask for on X11: the first step fails only when
  // the display does not open.
  auto connection = ::x11::Connection::open();
  if (!connection) return fail("Could not capture the screen: " + connection.error() + ".");
  Display* d = connection->display();

  XWindowAttributes attrs{};
  int got_attrs = XGetWindowAttributes(d, window, &attrs);
  if (connection->sync_error() || !got_attrs || attrs.map_state != IsViewable)
    return fail("The Tessivar window is not available to capture.");

  // The frame in points is the pixel size at the window's scale.
  double s = scale > 0 ? scale : 1.0;
  auto [want_w, want_h] = requested_size(attrs.width / s, attrs.height / s, s);
  unsigned int w = std::min<uint32_t>(want_w, static_cast<uint32_t>(attrs.width));
  unsigned int h = std::min<uint32_t>(want_h, static_cast<uint32_t>(attrs.height));

  XImageHandle handle;
  handle.image = XGetImage(d, window, 0, 0, w, h, AllPlanes, ZPixmap);
  if (auto error = connection->sync_error(); error || !handle.image)
    return fail(kCaptureFailed + error.value_or("no image") + ")");
  XImage* xi = handle.image;
  Visual* visual = attrs.visual;
  unsigned long rmask = xi->red_mask ? xi->red_mask : visual->red_mask;
  unsigned long gmask = xi->green_mask ? xi->green_mask : visual->green_mask;
  unsigned long bmask = xi->blue_mask ? xi->blue_mask : visual->blue_mask;

  Image image;
  image.width = static_cast<uint32_t>(xi->width);
  image.height = static_cast<uint32_t>(xi->height);
  image.rgba.resize(static_cast<size_t>(image.width) * image.height * 4);
  unsigned char* out = image.rgba.data();
  for (uint32_t y = 0; y < image.height; ++y)
    for (uint32_t x = 0; x < image.width; ++x) {
      unsigned long pixel = XGetPixel(xi, static_cast<int>(x), static_cast<int>(y));
      *out++ = channel(pixel, rmask);
      *out++ = channel(pixel, gmask);
      *out++ = channel(pixel, bmask);
      *out++ = 255;
    }
  return image;
}

}  // namespace

Result<FeedbackScreenshot> capture(uint32_t window, double scale) {
  auto image = grab(window, scale);
  if (!image) return fail(image.error());

  auto temporary = create_temporary();
  if (!temporary) return fail(temporary.error());
  auto& [path, fd] = *temporary;
  // The file is ours alone and never outlives the call, whatever happens.
  struct Remove {
    const std::filesystem::path& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{path};

  if (auto encoded = encode_png(fd.get(), *image); !encoded)
    return fail("Could not encode the screenshot: " + encoded.error());
  fd = core::UniqueFd();
  auto bytes = files::read_regular(path);
  if (!bytes) return fail("Could not read the screenshot: " + bytes.error());
  return FeedbackScreenshot{text::base64_encode(*bytes), image->width, image->height};
}

}  // namespace feedback_capture::x11
