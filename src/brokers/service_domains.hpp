#pragma once
// The service's own domains, deployment values shared by the brokers that
// must tell the service's hosts from everything else.
#include <array>
#include <cstdint>
#include <string_view>

namespace service_domains {

// The production service domains, in the order the production-host rule tests
// them: database and sign-in (one name under two top-level domains), payments,
// the web application.
inline constexpr std::array<std::string_view, 4> kProduction = {
    "tessivar-data.io",
    "tessivar-data.com",
    "tessivar-pay.io",
    "app.tessivar.io",
};

// --- The desktop HTTP relay ------------------------------------------------------
// The service's domain; its subdomains (the web application among them) are
// the service's own hosts.
inline constexpr std::string_view kServiceDomain = "tessivar.io";
inline constexpr std::string_view kWebAppHost = "app.tessivar.io";
// The application domains of the two hosting platforms.
inline constexpr std::array<std::string_view, 2> kHostingPlatformDomains = {"tessivar-preview.app",
                                                                            "tessivar-edge.app"};
// The hosted database service's domain.
inline constexpr std::string_view kDatabaseDomain = "tessivar-data.io";

// --- Egress endpoints of sealed agents -------------------------------------------
struct Endpoint {
  std::string_view host;
  uint16_t port;
};
// OpenCode with the "anthropic" provider: the model API and the model catalogue.
inline constexpr std::array<Endpoint, 2> kOpenCodeEgress = {{{"api.anthropic.com", 443}, {"models.dev", 443}}};
// Devin: its API, its static content, the vendor's service and feature flags.
inline constexpr std::array<Endpoint, 4> kDevinEgress = {{{"api.devin.ai", 443},
                                                          {"static.devin.ai", 443},
                                                          {"server.codeium.com", 443},
                                                          {"unleash.codeium.com", 443}}};

}  // namespace service_domains
