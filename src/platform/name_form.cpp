/*
 * Has two build-time variants: Apple normalises both forms but lower-cases only name_key, after
 * lossy_utf8; elsewhere both copy the bytes.
 */
#include "platform/name_form.h"

#include "common/text.h"

namespace tessary::platform {

#ifdef __APPLE__
std::string name_key(std::string_view path) {
  return text::to_lower(text::nfc(text::lossy_utf8(path)));
}
std::string name_spelling(std::string_view path) {
  return text::nfc(path);
}
#else
std::string name_key(std::string_view path) {
  return std::string(path);
}
std::string name_spelling(std::string_view path) {
  return std::string(path);
}
#endif

}  // namespace tessary::platform
