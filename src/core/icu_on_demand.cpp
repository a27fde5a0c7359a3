#include "core/icu_on_demand.hpp"

#include <utility>

#include "core/library_on_demand.hpp"

namespace core {

namespace {

// The common library of the version whose headers this build used.
constexpr const char* kLibrary = "libicuuc.so." U_ICU_VERSION_SHORT;

// The exported name: the renamed one, so the name is expanded first.
#define TESSIVAR_ICU_NAME(name) #name
#define TESSIVAR_ICU_EXPORTED(name) TESSIVAR_ICU_NAME(name)

}  // namespace

const Icu& icu() {
  static const Icu library = [] {
    Icu table;
    LibraryOnDemand library(kLibrary, "the Unicode library");
#define TESSIVAR_ICU_BIND(name) library.bind(table.name, TESSIVAR_ICU_EXPORTED(name));
    TESSIVAR_ICU_FUNCTIONS(TESSIVAR_ICU_BIND)
#undef TESSIVAR_ICU_BIND
    table.error = std::move(library.error);
    return table;
  }();
  return library;
}

}  // namespace core
