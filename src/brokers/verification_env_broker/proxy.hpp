#pragma once
// The request handling of a running verification broker: an HTTP/1.1 forward
// proxy that tunnels CONNECT requests to allowed hosts and re-issues every
// other request to an allowed host itself, over HTTPS unless the host is
// local, with at most a bearer credential from the keychain added. Every other
// host is refused with 403 and recorded.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brokers/verification_env_broker/attestation.hpp"
#include "brokers/verification_env_broker/profile.hpp"
#include "core/crypto.hpp"
#include "core/result.hpp"

namespace boost::asio {
class io_context;
}

namespace verification_env_broker {

inline constexpr std::string_view kBindingHeader = "x-tessivar-verification-binding";
inline constexpr std::string_view kKeychainService = "com.tessivar.desktop.verification-env";
inline constexpr size_t kMaxRequestBody = 10485760;

// Serves one accepted broker connection as HTTP/1.1 on the event loop, one
// request after another; takes ownership of the descriptor.
void serve_connection(boost::asio::io_context& io, int fd, std::shared_ptr<const AdmittedProfile> profile,
                      std::shared_ptr<DeniedHostSet> denied);

struct ConnectTarget {
  std::string host;  // normalised; an IPv6 literal keeps its brackets
  uint16_t port = 443;
  friend bool operator==(const ConnectTarget&, const ConnectTarget&) = default;
};
// The target of a CONNECT request, or none when it names no host.
std::optional<ConnectTarget> parse_connect_authority(std::string_view uri);

// "localhost", the loopback and unspecified addresses, and names ending in
// ".local"; requests to them go upstream over plain HTTP.
bool is_local_host(std::string_view normalized_host);

// The credential kept under the verification-env keychain service and the
// account, or the error text that the proxy answers.
Result<crypto::SecretBytes> load_binding_secret(std::string_view keychain_account);

}  // namespace verification_env_broker
