/*
 * Turns one command's JSON arguments into typed values, or into an error text that names the key,
 * the command and what was found instead. A required read first looks the key up through
 * required(), then checks the kind and converts. An optional read settles absent and null itself
 * and hands anything else to the matching required read, so both give the same errors. The reader
 * keeps only a reference to the arguments, so that JSON must outlive it.
 */
#include "app/args.h"

#include <fmt/format.h>

namespace tessary::app {
namespace {

// Counted in bytes of the compact JSON text, with its quotes and escapes.
constexpr size_t kShownTextLimit = 60;

// Wraps a required read's value in an optional and passes its error on unchanged.
template <typename T>
Result<std::optional<T>> optional_of(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return std::optional<T>(*r);
}

}  // namespace

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("the boolean {}", value.get<bool>());
    case Json::value_t::string: {
      std::string s = json::compact(value);
      // The opening quote counts towards the limit: a string of 100 plain letters is shown as the
      // quote, its first 59 letters and the ellipsis, with no closing quote.
      if (s.size() > kShownTextLimit) s = s.substr(0, kShownTextLimit) + "…";
      return "the string " + s;
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "the number " + json::compact(value);
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "an unreadable value";
  }
}

std::string ArgReader::error(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

// Arguments that are not an object hold no keys, so required reads then report a missing key and
// optional reads give none.
bool ArgReader::present(std::string_view key) const {
  return args_.is_object() && args_.contains(key);
}

// The pointer leads into the caller's JSON and is valid only while that stays unchanged. A null
// value counts as present here and is refused later by the kind check, as "found null".
Result<const Json*> ArgReader::required(std::string_view key) const {
  if (!present(key))
    return fail_text(error(key, fmt::format("command {} missing required key {}", command_, key)));
  return &args_.at(std::string(key));
}

Result<std::string> ArgReader::text(std::string_view key) const {
  const Json* v = TRY(required(key));
  if (!v->is_string()) return fail_text(error(key, "expected a string, found " + describe_json(*v)));
  return v->get<std::string>();
}

Result<bool> ArgReader::boolean(std::string_view key) const {
  const Json* v = TRY(required(key));
  if (!v->is_boolean()) return fail_text(error(key, "expected a boolean, found " + describe_json(*v)));
  return v->get<bool>();
}

Result<uint32_t> ArgReader::u32(std::string_view key) const {
  const Json* v = TRY(required(key));
  auto n = json::as_u32(*v);
  if (!n) return fail_text(error(key, "expected an unsigned 32-bit integer, found " + describe_json(*v)));
  return *n;
}

Result<int32_t> ArgReader::i32(std::string_view key) const {
  const Json* v = TRY(required(key));
  auto n = json::as_i64(*v);
  // The range is checked in 64 bits before narrowing, so 2147483648 is refused instead of turning
  // into -2147483648.
  if (!n || *n < INT32_MIN || *n > INT32_MAX)
    return fail_text(error(key, "expected a signed 32-bit integer, found " + describe_json(*v)));
  return static_cast<int32_t>(*n);
}

Result<uint64_t> ArgReader::u64(std::string_view key) const {
  const Json* v = TRY(required(key));
  auto n = json::as_u64(*v);
  if (!n) return fail_text(error(key, "expected an unsigned 64-bit integer, found " + describe_json(*v)));
  return *n;
}

Result<std::vector<std::string>> ArgReader::texts(std::string_view key) const {
  const Json* v = TRY(required(key));
  if (!v->is_array())
    return fail_text(error(key, "expected an array of strings, found " + describe_json(*v)));
  std::vector<std::string> out;
  out.reserve(v->size());
  // Stops at the first element that is not a string and reports its index, counted from 0. An
  // empty array gives an empty list.
  for (size_t i = 0; i < v->size(); ++i) {
    const Json& item = (*v)[i];
    if (!item.is_string())
      return fail_text(
          error(key, fmt::format("expected a string at index {}, found {}", i, describe_json(item))));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<BackupConfig> ArgReader::config(std::string_view key) const {
  const Json* v = TRY(required(key));
  auto config = BackupConfig::from_json(*v);
  if (!config) return fail_text(error(key, config.error()));
  return std::move(*config);
}

Result<std::vector<AppLicenseEntry>> ArgReader::licenses(std::string_view key) const {
  const Json* v = TRY(required(key));
  // The list parser takes text, so the value is written out as compact JSON and parsed again; its
  // error becomes the reason.
  auto entries = parse_license_list(json::compact(*v));
  if (!entries) return fail_text(error(key, entries.error()));
  return std::move(*entries);
}

Result<std::optional<bool>> ArgReader::optional_boolean(std::string_view key) const {
  // The presence test must come first, because at() throws for a key that is not there.
  if (!present(key) || args_.at(std::string(key)).is_null()) return std::optional<bool>();
  return optional_of(boolean(key));
}

Result<std::optional<std::string>> ArgReader::optional_text(std::string_view key) const {
  if (!present(key) || args_.at(std::string(key)).is_null()) return std::optional<std::string>();
  return optional_of(text(key));
}

Result<std::optional<uint32_t>> ArgReader::optional_u32(std::string_view key) const {
  if (!present(key) || args_.at(std::string(key)).is_null()) return std::optional<uint32_t>();
  return optional_of(u32(key));
}

Result<std::optional<uint64_t>> ArgReader::optional_u64(std::string_view key) const {
  if (!present(key) || args_.at(std::string(key)).is_null()) return std::optional<uint64_t>();
  return optional_of(u64(key));
}

}  // namespace tessary::app
