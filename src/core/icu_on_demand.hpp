// The Unicode library (full case mapping, the legacy text encodings of HTTP
// bodies), opened on first use rather than linked: an idle program makes no
// such call, and the library with its data is a large share of the memory a
// linked one maps at start. Callers reach its functions through the table of
// icu(); when the library does not load, `loaded()` is false and `error`
// says why, and each caller falls back as it does for any conversion error.
#pragma once

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <string>

namespace core {

// The library exports each function under its name with the version of its
// headers appended (u_strToUpper_72); the headers rename the names below
// accordingly, so the table binds the names this build was compiled against.
#define TESSIVAR_ICU_FUNCTIONS(X) \
  X(u_strFromUTF8WithSub)         \
  X(u_strToUpper)                 \
  X(u_strToLower)                 \
  X(ucnv_open)                    \
  X(ucnv_close)                   \
  X(ucnv_reset)                   \
  X(ucnv_setToUCallBack)          \
  X(ucnv_setSubstString)          \
  X(ucnv_toUChars)                \
  X(ucnv_toUnicode)               \
  X(UCNV_TO_U_CALLBACK_STOP)      \
  X(UCNV_TO_U_CALLBACK_SUBSTITUTE)

struct Icu {
  std::string error;  // why the library is not there; empty once it is
#define TESSIVAR_ICU_FIELD(name) decltype(&::name) name = nullptr;
  TESSIVAR_ICU_FUNCTIONS(TESSIVAR_ICU_FIELD)
#undef TESSIVAR_ICU_FIELD
  bool loaded() const { return error.empty(); }
};

// Opens the library on the first call; later calls return the same table.
const Icu& icu();

}  // namespace core
