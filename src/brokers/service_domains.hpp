#pragma once
// The service's own domains, deployment values shared by the brokers that
// must tell the service's hosts from everything else.
#include <array>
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

}  // namespace service_domains
