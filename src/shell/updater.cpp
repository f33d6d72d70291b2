/*
 * Looks for a newer release in a JSON feed, downloads its package and replaces the executable once
 * the package's minisign signature has been verified. The Release that check returns is what
 * download_and_install takes; an empty optional means the feed offers nothing newer. Both reach
 * the network only through the Fetch they are given, and https_fetch is the implementation here.
 * Nothing is remembered between calls, and a package is held in memory as a whole until it is
 * written.
 */
#include "shell/updater.h"

#include <fmt/format.h>
#include <libsoup/soup.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

#include "services/cancel.h"
#include "services/durable.h"

namespace tessary::shell::updater {

namespace {

#if defined(__aarch64__)
constexpr std::string_view kPlatform = "linux-aarch64";
#else
// Every target other than 64-bit ARM lands here, so a port to another processor needs its own
// branch.
constexpr std::string_view kPlatform = "linux-x86_64";
#endif

// 1 MiB for a feed and 1 GiB for a package, handed to the Fetch as its limit.
constexpr std::uint64_t kFeedLimit = 1u << 20;
constexpr std::uint64_t kPackageLimit = 1ull << 30;

// Whitespace is dropped first, so wrapped text decodes too. What remains must be a multiple of
// four characters; empty input gives an empty string, not a failure.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean += c;
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" returns 3, and taking off the two pads
  // leaves the single byte "A".
  size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Empty lines are left out, so indexes into the result count only lines with text: "a\r\n\nb"
// gives "a" and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// A key of the wrong length yields no pkey and so counts as a mismatch. The digest argument stays
// null because Ed25519 does its own hashing and takes the message in one call.
bool ed25519_verify(std::string_view key, std::string_view message, std::string_view sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Returns the 64 raw digest bytes, not hex, since they are the message that gets verified.
std::string blake2b512(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_blake2b512(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), len);
}

// "1.4.0-rc.1+7" becomes the numbers 1, 4, 0 and the pre-release "rc.1"; what follows the plus is
// discarded.
struct VersionParts {
  std::vector<unsigned long> numbers;
  std::string pre;
};

std::optional<VersionParts> parse_version(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  VersionParts parts;
  auto dash = v.find_first_of("-+");
  if (dash != std::string_view::npos) {
    // Without a plus, find returns npos and the huge count makes substr run to the end.
    if (v[dash] == '-') parts.pre = std::string(v.substr(dash + 1, v.find('+', dash) - dash - 1));
    v = v.substr(0, dash);
  }
  while (!v.empty()) {
    unsigned long n = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // Also reached for "1..2", "1.x" and a number too large for unsigned long.
    if (ec != std::errc() || ptr == v.data()) return std::nullopt;
    parts.numbers.push_back(n);
    v.remove_prefix(static_cast<size_t>(ptr - v.data()));
    if (v.empty()) break;
    if (v.front() != '.') return std::nullopt;
    v.remove_prefix(1);
  }
  if (parts.numbers.empty()) return std::nullopt;
  return parts;
}

std::string text_field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Blocks the calling thread until the whole body has been read, so it must not run on the GTK main
// thread. Any status but 200 is a failure.
Result<std::string> https_fetch(const std::string& url, std::uint64_t limit, const Progress& progress) {
  if (!url.starts_with("https://"))
    return fail_text(fmt::format("{}: updates are fetched over https only", url));
  std::unique_ptr<SoupSession, decltype(&g_object_unref)> session(soup_session_new(), g_object_unref);
  SoupMessage* raw = soup_message_new("GET", url.c_str());
  if (!raw) return fail_text(fmt::format("{}: not a valid address", url));
  std::unique_ptr<SoupMessage, decltype(&g_object_unref)> msg(raw, g_object_unref);
  GError* error = nullptr;
  GInputStream* in = soup_session_send(session.get(), msg.get(), nullptr, &error);
  if (!in) {
    std::string text = fmt::format("{}: {}", url, error ? error->message : "request failed");
    g_clear_error(&error);
    return fail_text(text);
  }
  std::unique_ptr<GInputStream, decltype(&g_object_unref)> stream(in, g_object_unref);
  guint status = soup_message_get_status(msg.get());
  if (status != 200) return fail_text(fmt::format("{}: HTTP status {}", url, status));
  goffset length = soup_message_headers_get_content_length(soup_message_get_response_headers(msg.get()));
  // Stays empty when the server states no length. It only informs progress; the limit is enforced
  // on the bytes actually read.
  std::optional<std::uint64_t> total;
  if (length > 0) total = static_cast<std::uint64_t>(length);
  std::string body;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    gssize n = g_input_stream_read(stream.get(), buf.data(), buf.size(), nullptr, &error);
    if (n < 0) {
      std::string text = fmt::format("{}: {}", url, error->message);
      g_clear_error(&error);
      return fail_text(text);
    }
    if (n == 0) break;
    // Checked before appending, so body never grows past limit; a body of exactly limit bytes
    // still passes.
    if (body.size() + static_cast<size_t>(n) > limit)
      return fail_text(fmt::format("{}: the download is too large", url));
    body.append(buf.data(), static_cast<size_t>(n));
    // Passes the size of this chunk, not a running sum, so the receiver has to add them up.
    if (progress) progress(total, static_cast<std::uint64_t>(n));
  }
  return body;
}

// The package's address and signature are left out, so the receiver of this JSON sees neither.
Json release_json(const Release& r) {
  Json out = Json::object();
  out["version"] = r.version;
  out["currentVersion"] = r.current_version;
  out["body"] = r.notes;
  out["date"] = r.date;
  return out;
}

bool is_newer(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  if (!va || !vb) return false;
  size_t n = std::max(va->numbers.size(), vb->numbers.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned long x = i < va->numbers.size() ? va->numbers[i] : 0;
    unsigned long y = i < vb->numbers.size() ? vb->numbers[i] : 0;
    if (x != y) return x > y;
  }
  // With equal numbers, a version without a pre-release is the newer one: 2.0.0 beats 2.0.0-beta.
  if (va->pre.empty() != vb->pre.empty()) return va->pre.empty();
  return va->pre > vb->pre;
}

// Only a failed fetch moves on to the next endpoint. The first feed that arrives decides the
// outcome, even if it is malformed or offers nothing newer. If every fetch fails, the last
// endpoint's error is returned.
Result<std::optional<Release>> check(const app::UpdaterSettings& settings, std::string_view current,
                                     const Fetch& fetch) {
  if (settings.endpoints.empty()) return fail_text("No release feed is configured");
  std::string last_error;
  for (const auto& endpoint : settings.endpoints) {
    auto body = fetch(endpoint, kFeedLimit, nullptr);
    if (!body) {
      last_error = body.error();
      continue;
    }
    auto feed = json::parse(*body);
    if (!feed || !feed->is_object())
      return fail_text(fmt::format("{}: the release feed is not a JSON object", endpoint));
    Release r;
    r.version = text_field(*feed, "version");
    if (r.version.starts_with('v')) r.version.erase(0, 1);
    r.current_version = std::string(current);
    r.notes = text_field(*feed, "notes");
    r.date = text_field(*feed, "pub_date");
    // Must come before is_newer, which answers false for an unreadable version and would make a
    // broken feed look like "nothing newer".
    if (!parse_version(r.version))
      return fail_text(fmt::format("{}: the release feed has no valid version", endpoint));
    if (!is_newer(r.version, current)) return std::optional<Release>();
    auto platforms = feed->find("platforms");
    // Looked up only once the version is known to be newer, so a feed without our platform is no
    // error while we are up to date.
    if (platforms == feed->end() || !platforms->is_object() || !platforms->contains(kPlatform))
      return fail_text(fmt::format("{}: the release has no package for {}", endpoint, kPlatform));
    const Json& p = (*platforms)[std::string(kPlatform)];
    r.url = text_field(p, "url");
    r.signature = text_field(p, "signature");
    if (r.url.empty() || r.signature.empty())
      return fail_text(fmt::format("{}: the release's package has no address or signature", endpoint));
    return std::optional<Release>(std::move(r));
  }
  return fail_text(last_error);
}

// Both arguments are base64 of a whole minisign file whose lines hold base64 again, hence the two
// rounds of decoding. The key file has a comment and the key; the signature file has a comment,
// the signature, the trusted comment and a global signature.
Status verify_signature(std::string_view data, std::string_view signature, std::string_view public_key) {
  auto key_file = base64_decode(public_key);
  auto sig_file = base64_decode(signature);
  if (!key_file) return fail_text("The update key is not valid base64");
  if (!sig_file) return fail_text("The update signature is not valid base64");
  auto key_lines = lines_of(*key_file);
  auto sig_lines = lines_of(*sig_file);
  if (key_lines.size() < 2) return fail_text("The update key is malformed");
  if (sig_lines.size() < 4 || !sig_lines[2].starts_with("trusted comment: "))
    return fail_text("The update signature is malformed");
  auto key = base64_decode(key_lines[1]);
  auto sig = base64_decode(sig_lines[1]);
  auto global = base64_decode(sig_lines[3]);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key; the signature's 74 are 2, 8 and 64.
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed") return fail_text("The update key is malformed");
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return fail_text("The update signature is malformed");
  std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return fail_text("The update signature uses an unknown algorithm");
  // Comparing ids only gives a clearer message than a plain mismatch; the proof is the
  // verification below.
  if (sig->substr(2, 8) != key->substr(2, 8)) return fail_text("The update was signed with another key");
  std::string pk = key->substr(10, 32);
  std::string raw_sig = sig->substr(10, 64);
  // "ED" signs the BLAKE2b-512 digest of the data, "Ed" the data itself.
  std::string message = alg == "ED" ? blake2b512(data) : std::string(data);
  if (!ed25519_verify(pk, message, raw_sig)) return fail_text("The update's signature does not match");
  std::string trusted = sig_lines[2].substr(std::string_view("trusted comment: ").size());
  // The global signature covers the 64 signature bytes followed by the comment's text without its
  // prefix, so a comment altered or taken from another signature fails here.
  if (!ed25519_verify(pk, raw_sig + trusted, *global))
    return fail_text("The update's trusted comment is not signed");
  return {};
}

Status download_and_install(const app::UpdaterSettings& settings, const Release& release, const Fetch& fetch,
                            const std::string& executable, const Progress& progress) {
  // Tested first so that no download is spent on a package that could not be verified.
  if (settings.public_key.empty())
    return fail_text("No update key is configured: the update can be found but not installed");
  auto package = TRY(fetch(release.url, kPackageLimit, progress));
  // Has to stay ahead of the write: on failure it returns here and the executable is left as it
  // was.
  TRY_VOID(verify_signature(package, release.signature, settings.public_key));
  // A backup, restore or verification may have started during the download.
  if (restore::ACTIVE_DISK_OPERATION.load()) return fail_text("Another operation is still running");
  return backup::atomic_write(executable, package, 0755);
}

}  // namespace tessary::shell::updater
