#pragma once
// Work trees whose ignore and attribute patterns host git matches, shared by
// the pattern cost's test (its verdicts, counted without a disk) and its
// benchmark (the same trees on disk, beside plain git's time): ignore
// templates of the kinds developers commonly keep, written for these tests
// (tests/fixtures/ignore-templates), over trees of new sources as an agent
// leaves them, with what a build leaves beside them, and shapes whose
// matching costs git far longer than any ordinary project's.
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace pattern_shapes {

// A pattern file of a shape: its folder ("" for the top), whether it holds
// attributes, and its text.
struct PatternText {
  std::string folder;
  bool attributes = false;
  std::string text;
};

// A folder as a walk lists it: its path ("" for the top), its entries'
// names, and which of them are folders.
struct Listing {
  std::string folder;
  std::vector<std::string> names;
  std::vector<char> is_folder;
};

struct Shape {
  std::string name;
  std::vector<PatternText> pattern_files;
  // The files of the tree, with `scale` a size (a realistic tree holds
  // about a hundred sources per unit of it).
  std::function<std::vector<std::string>(size_t scale)> files;
  // Folders that git ignores (their names are matched, nothing below
  // them): a build's outputs, dependencies. None when not given.
  std::function<std::vector<std::string>(size_t scale)> ignored_folders;
  // The pattern file a refusal names and its line (0: none named); empty
  // when the shape passes.
  std::string refused_file;
  size_t refused_line = 0;
};

inline std::string read_template(const std::filesystem::path& templates, const std::string& name) {
  std::ifstream in(templates / (name + ".gitignore"), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string numbered(size_t n, int width) {
  std::string digits = std::to_string(n);
  return std::string(digits.size() < static_cast<size_t>(width) ? width - digits.size() : 0, '0') + digits;
}

// `per_unit(unit, i)` for each of the hundred sources of each unit, in five
// folders of twenty.
inline std::vector<std::string> sources(size_t scale, const std::function<std::string(size_t, size_t)>& per_unit) {
  std::vector<std::string> out;
  out.reserve(scale * 100);
  for (size_t unit = 0; unit < scale; ++unit)
    for (size_t i = 0; i < 100; ++i) out.push_back(per_unit(unit, i));
  return out;
}

inline const char* area(size_t i) {
  static const char* const kAreas[] = {"core", "ui", "net", "store", "util"};
  return kAreas[i % 5];
}

using Paths = std::function<std::vector<std::string>(size_t scale)>;

// A shape that passes.
inline Shape passing(std::string name, std::vector<PatternText> pattern_files, Paths files, Paths ignored = {}) {
  Shape shape;
  shape.name = std::move(name);
  shape.pattern_files = std::move(pattern_files);
  shape.files = std::move(files);
  shape.ignored_folders = std::move(ignored);
  return shape;
}

// The realistic shapes: each common template over `scale` units of a
// hundred new sources (and of the outputs a build leaves beside them),
// paths of 50 to 130 characters. All pass.
inline std::vector<Shape> realistic_shapes(const std::filesystem::path& templates) {
  const auto top = [&](const std::string& name) {
    return std::vector<PatternText>{{"", false, read_template(templates, name)}};
  };
  // The units' sources, `path(unit, i)` each; and the folders a build
  // leaves in each unit's folder `unit_folder(unit)` (or, without one, at
  // the top).
  const auto units = [](std::function<std::string(size_t, size_t)> path) -> Paths {
    return [path](size_t scale) { return sources(scale, path); };
  };
  const auto outputs = [](std::function<std::string(size_t)> unit_folder, std::vector<std::string> names) -> Paths {
    return [unit_folder, names](size_t scale) {
      std::vector<std::string> out;
      if (!unit_folder) return names;
      for (size_t u = 0; u < scale; ++u)
        for (const std::string& name : names) out.push_back(unit_folder(u) + "/" + name);
      return out;
    };
  };
  std::vector<Shape> shapes;
  // An editor and Node template over deep module folders, twenty logs a
  // module beside forty sources.
  shapes.push_back(passing("an editor and Node template over deep modules", top("ide-node"), [](size_t scale) {
    std::vector<std::string> out;
    for (size_t m = 0; m < scale * 5 / 2; ++m) {
      const std::string module = "modules/feature-module-" + numbered(m, 4) + "-core/";
      for (size_t s = 0; s < 40; ++s)
        out.push_back(module + "src/main/app/components/shared/ui/widgets/impl/gen/v2/web/" +
                      "descriptive-component-name-" + numbered(s, 2) + "-view.tsx");
      for (size_t l = 0; l < 20; ++l) out.push_back(module + "logs/run-" + numbered(l, 2) + ".log");
    }
    return out;
  }));
  const auto package = [](size_t u) { return "packages/pkg-" + numbered(u, 4); };
  shapes.push_back(passing("Node", top("node"), units([=](size_t u, size_t i) {
                             return package(u) + "/src/components/" + area(i) + "/Component" + numbered(i, 3) +
                                    (i % 2 ? ".test.tsx" : ".tsx");
                           }),
                           outputs(package, {"node_modules", "dist", "coverage"})));
  const auto service = [](size_t u) { return "services/svc_" + numbered(u, 4); };
  shapes.push_back(passing("Python", top("python"), units([=](size_t u, size_t i) {
                             return service(u) + "/app/" + area(i) + "/module_" + numbered(i, 3) +
                                    (i % 4 == 3 ? ".pyc" : ".py");
                           }),
                           outputs(service, {"app/core/__pycache__", ".pytest_cache", "build", "svc.egg-info"})));
  const auto module = [](size_t u) { return "modules/mod-" + numbered(u, 4); };
  shapes.push_back(passing("Java", top("java"), units([=](size_t u, size_t i) {
                             return module(u) + "/src/main/java/com/example/product/" + area(i) + "/Service" +
                                    numbered(i, 3) + (i % 10 == 9 ? ".class" : ".java");
                           }),
                           outputs(module, {"target", "build", ".gradle", "out"})));
  const auto project = [](size_t u) { return "src/Company.Product.Project" + numbered(u, 4); };
  shapes.push_back(passing(".NET and Visual Studio", top("dotnet"), units([=](size_t u, size_t i) {
                             return project(u) + "/Features/" + area(i) + "/Handler" + numbered(i, 3) +
                                    (i % 10 == 9 ? ".cs.user" : ".cs");
                           }),
                           outputs(project, {"bin", "obj", ".vs", "TestResults"})));
  const auto feature = [](size_t u) { return "feature-" + numbered(u, 4); };
  shapes.push_back(passing("Android", top("android"), units([=](size_t u, size_t i) {
                             return feature(u) + "/src/main/java/com/example/app/" + area(i) + "/Screen" +
                                    numbered(i, 3) + (i % 10 == 9 ? ".apk" : ".kt");
                           }),
                           outputs(feature, {"build", ".cxx", ".externalNativeBuild"})));
  shapes.push_back(passing("Unity", top("unity"), units([](size_t u, size_t i) {
                             return "Assets/Scripts/Module" + numbered(u, 4) + "/" + area(i) + "/Behaviour" +
                                    numbered(i / 2, 3) + (i % 2 ? ".cs.meta" : ".cs");
                           }),
                           outputs({}, {"Library", "Temp", "Logs", "obj", "UserSettings"})));
  shapes.push_back(passing("Go", top("go"), units([](size_t u, size_t i) {
                             return "internal/pkg" + numbered(u, 4) + "/" + area(i) + "/handler_" + numbered(i / 2, 3) +
                                    (i % 2 ? "_test.go" : ".go");
                           }),
                           outputs({}, {"vendor", "bin", "dist"})));
  shapes.push_back(passing("Rust", top("rust"), units([](size_t u, size_t i) {
                             return "crates/crate-" + numbered(u, 4) + "/src/" + area(i) + "/mod_" + numbered(i, 3) +
                                    (i % 10 == 9 ? ".rs.bk" : ".rs");
                           }),
                           outputs({}, {"target"})));
  const auto library = [](size_t u) { return "libs/lib" + numbered(u, 4); };
  shapes.push_back(passing("C and C++", top("cpp"), units([=](size_t u, size_t i) {
                             return library(u) + "/src/" + area(i) + "/unit_" + numbered(i / 2, 3) +
                                    (i % 2 ? ".o" : ".cpp");
                           }),
                           outputs(library, {"CMakeFiles", "build"})));
  // A kernel-style tree: the top template, a small .gitignore in each
  // subsystem's folder, attributes for its sources; each driver's sources
  // beside their objects and the build's hidden command files.
  Shape kernel = passing("a kernel-style tree", top("kernel"), [](size_t scale) {
    std::vector<std::string> out;
    for (size_t u = 0; u < scale; ++u) {
      const std::string folder = "drivers/subsystem" + numbered(u % 40, 2) + "/device" + numbered(u, 4) + "/";
      for (size_t i = 0; i < 25; ++i) {
        const std::string stem = folder + "driver_part" + numbered(i, 2);
        for (const char* ext : {".c", ".h", ".o"}) out.push_back(stem + ext);
        out.push_back(folder + ".driver_part" + numbered(i, 2) + ".o.cmd");
      }
    }
    return out;
  });
  kernel.pattern_files.push_back({"", true, "*.h diff=cpp\n*.c diff=cpp\n*.rs diff=rust\n*.py diff=python\n"});
  for (size_t s = 0; s < 40; ++s)
    kernel.pattern_files.push_back({"drivers/subsystem" + numbered(s, 2), false,
                                    "# host programs built here\n/mkregmap\n*.gen.[ch]\n/crc_tables\n"
                                    "/gen_*_ids\n!blob.bin\n"});
  shapes.push_back(std::move(kernel));
  return shapes;
}

// `count` lines "*a*a*a0001", ...: three wildcards each, whose places
// git's matcher tries at every "a" of a long name (each followed by
// `attributes`, when given).
inline std::string wildcard_lines(int count, const std::string& attributes = "") {
  std::string lines;
  for (int i = 1; i <= count; ++i) lines += "*a*a*a" + numbered(i, 4) + attributes + "\n";
  return lines;
}

// `count` names of 249 "a"s and a number in `folder` ("" for the top).
inline std::vector<std::string> long_names(const std::string& folder, size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i)
    out.push_back((folder.empty() ? "" : folder + "/") + std::string(249, 'a') + std::to_string(i));
  return out;
}

// The shapes that cost git far more than any ordinary project, each
// refused naming its file (and line).
inline std::vector<Shape> costly_shapes() {
  std::vector<Shape> shapes;
  shapes.push_back({"two hundred three-wildcard patterns against ten long names",
                    {{"", false, wildcard_lines(200)}},
                    [](size_t) { return long_names("long", 10); },
                    {},
                    ".gitignore",
                    1});
  shapes.push_back({"the same in attributes",
                    {{"", true, wildcard_lines(200, " -diff")}},
                    [](size_t) { return long_names("long", 10); },
                    {},
                    ".gitattributes",
                    1});
  // Each "**/" is tried at every slash of a deep path.
  std::string runs;
  for (int i = 1; i <= 200; ++i) runs += "**/a/**/a/**/x" + numbered(i, 4) + "\n";
  shapes.push_back({"two hundred patterns of \"**\" runs against deep paths",
                    {{"", false, runs}},
                    [](size_t) {
                      std::string folder;
                      for (int i = 0; i < 120; ++i) folder += "a/";
                      std::vector<std::string> out;
                      for (int i = 0; i < 100; ++i) out.push_back(folder + "f" + std::to_string(i));
                      return out;
                    },
                    {},
                    ".gitignore",
                    1});
  // A bracket class is gone through whole at each character it is tried
  // on, after a "*" at every place of the name.
  shapes.push_back({"a very wide bracket class after a star against long names",
                    {{"", false, "*[" + std::string(200'000, 'Z') + "]\n*.log\n"}},
                    [](size_t) { return long_names("long", 100); },
                    {},
                    ".gitignore",
                    1});
  // Without a star, once a name: sixteen nested files of five hundred.
  shapes.push_back({"sixteen nested files of wide bracket classes without a star",
                    [] {
                      std::string members;
                      for (int i = 0; i < 2000; ++i) members += static_cast<char>('A' + i % 26);
                      std::string lines;
                      for (int i = 0; i < 500; ++i) lines += "[" + members + "]\n";
                      std::vector<PatternText> files;
                      std::string folder;
                      for (int i = 0; i < 16; ++i, folder += folder.empty() ? "p" : "/p")
                        files.push_back({folder, false, lines});
                      return files;
                    }(),
                    [](size_t) {
                      std::string folder = "p";
                      for (int i = 1; i < 16; ++i) folder += "/p";
                      std::vector<std::string> out;
                      for (int i = 0; i < 400; ++i) out.push_back(folder + "/file" + numbered(i, 4) + ".txt");
                      return out;
                    },
                    {},
                    ".gitignore",
                    1});
  shapes.push_back({"path patterns whose literal matches far into long paths",
                    [] {
                      std::string lines;
                      for (int i = 0; i < 1000; ++i)
                        lines += "*" + std::string(250, 'a') + "/x" + std::to_string(i) + "\n";
                      return std::vector<PatternText>{{"", false, lines}};
                    }(),
                    [](size_t) {
                      const std::string folder(250, 'a');
                      std::vector<std::string> out;
                      for (int i = 0; i < 200; ++i) out.push_back(folder + "/f" + std::to_string(i));
                      return out;
                    },
                    {},
                    ".gitignore",
                    1});
  // Many plain patterns: each is parsed, and compared with every name.
  shapes.push_back({"sixteen nested files of a megabyte of plain patterns",
                    [] {
                      std::string lines;
                      for (int i = 0; lines.size() < 1'000'000; ++i) lines += "x" + std::to_string(i) + "\n";
                      std::vector<PatternText> files;
                      std::string folder;
                      for (int i = 0; i < 16; ++i, folder += folder.empty() ? "p" : "/p")
                        files.push_back({folder, false, lines});
                      return files;
                    }(),
                    [](size_t) {
                      std::string folder = "p";
                      for (int i = 1; i < 16; ++i) folder += "/p";
                      std::vector<std::string> out;
                      for (int i = 0; i < 200; ++i) out.push_back(folder + "/f" + std::to_string(i));
                      return out;
                    },
                    {},
                    ".gitignore",
                    0});
  return shapes;
}

// The shape's tree as a walk lists it, a folder before those below it;
// ignored folders are listed in their parents only.
inline std::vector<Listing> listings(const Shape& shape, size_t scale) {
  std::map<std::string, std::map<std::string, bool>> tree;  // folder -> name -> is folder
  const auto add = [&](const std::string& path, bool folder) {
    std::string at = path;
    bool is_folder = folder;
    for (;;) {
      const size_t slash = at.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : at.substr(0, slash);
      const std::string name = slash == std::string::npos ? at : at.substr(slash + 1);
      auto& entries = tree[parent];
      const bool known = entries.contains(name);
      entries[name] = entries[name] || is_folder;
      if (known || parent.empty()) break;
      at = parent;
      is_folder = true;
    }
  };
  for (const std::string& file : shape.files(scale)) add(file, false);
  const std::vector<std::string> ignored_list =
      shape.ignored_folders ? shape.ignored_folders(scale) : std::vector<std::string>{};
  for (const std::string& folder : ignored_list) add(folder, true);
  for (const PatternText& file : shape.pattern_files)
    add((file.folder.empty() ? "" : file.folder + "/") + (file.attributes ? ".gitattributes" : ".gitignore"), false);
  const std::set<std::string> ignored(ignored_list.begin(), ignored_list.end());
  std::vector<Listing> out;
  std::function<void(const std::string&)> walk = [&](const std::string& folder) {
    Listing listing{folder, {}, {}};
    for (const auto& [name, is_folder] : tree[folder]) {
      listing.names.push_back(name);
      listing.is_folder.push_back(is_folder);
    }
    out.push_back(listing);
    for (size_t i = 0; i < listing.names.size(); ++i) {
      const std::string path = folder.empty() ? listing.names[i] : folder + "/" + listing.names[i];
      if (listing.is_folder[i] && !ignored.contains(path)) walk(path);
    }
  };
  walk("");
  return out;
}

}  // namespace pattern_shapes
