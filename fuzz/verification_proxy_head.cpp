// The request head a verification environment sends the broker's proxy, read
// by Beast as the proxy reads it, then what the proxy makes of its target:
// the CONNECT authority, or the absolute URI's host, each judged against a
// signed profile's hosts.
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "brokers/loopback_listener.hpp"
#include "brokers/verification_env_broker/proxy.hpp"
#include "fuzz_support.hpp"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace verification_env_broker;

const AdmittedProfile& profile() {
  static const AdmittedProfile p = [] {
    AdmittedProfile out;
    out.version = "1";
    out.hosts = {{HostPattern::Kind::Exact, "api.example.com"},
                 {HostPattern::Kind::Suffix, ".example.org"},
                 {HostPattern::Kind::Exact, "localhost"}};
    return out;
  }();
  return p;
}

void judge(std::string_view host) {
  if (host.size() > kMaxHostBytes) return;
  (void)profile().allows(host);
  (void)is_local_host(host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::text(data, size);
  // The target alone, as the CONNECT road reads it.
  if (auto target = parse_connect_authority(input)) judge(target->host);

  http::request_parser<http::empty_body> head;
  head.header_limit(loopback::kMaxHeadBytes);
  head.body_limit(boost::none);
  beast::error_code ec;
  head.put(boost::asio::buffer(data, size), ec);
  if (ec || !head.is_header_done()) return 0;
  const auto& req = head.get();
  std::string_view target(req.target().data(), req.target().size());
  if (req.method() == http::verb::connect) {
    if (auto t = parse_connect_authority(target)) {
      FUZZ_CHECK(!t->host.empty());
      judge(t->host);
    }
    return 0;
  }
  auto uri = boost::urls::parse_uri(target);
  if (!uri || !uri->has_authority()) return 0;
  judge(normalize_host(std::string_view(uri->encoded_host().data(), uri->encoded_host().size())));
  return 0;
}
