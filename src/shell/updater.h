// The self-updater: reads the release feed, downloads the package, checks its minisign-style Ed25519
// signature against the configured key and replaces our executable atomically. Without a configured key
// it still checks, but installs nothing. The program fetches over HTTPS only (libsoup, certificates
// verified); tests hand in a fetcher of their own. Runs on any thread; nothing here touches GTK.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/context.h"
#include "common/error.h"
#include "common/json.h"

namespace tessary::shell::updater {

// Called as bytes arrive: the expected total (when known) and the length of the chunk just received.
using Progress = std::function<void(std::optional<std::uint64_t> total, std::uint64_t chunk)>;
using Fetch =
    std::function<Result<std::string>(const std::string& url, std::uint64_t limit, const Progress& progress)>;

// GET over https: only; anything else is refused before a connection is made.
[[nodiscard]] Result<std::string> https_fetch(const std::string& url, std::uint64_t limit,
                                              const Progress& progress);

struct Release {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string date;
  std::string url;
  std::string signature;
};

// The page's value of a release: { version, currentVersion, body, date }.
[[nodiscard]] Json release_json(const Release& release);

// True when version a is newer than b (dotted numbers; a pre-release suffix sorts before its release).
[[nodiscard]] bool is_newer(std::string_view a, std::string_view b);

// The newest release when it is newer than current; none otherwise.
[[nodiscard]] Result<std::optional<Release>> check(const app::UpdaterSettings& settings,
                                                   std::string_view current, const Fetch& fetch);

// Ok when signature (base64 of the signature file) is a valid signature of data by public_key (base64 of
// the key file) and its trusted comment is signed too.
[[nodiscard]] Status verify_signature(std::string_view data, std::string_view signature,
                                      std::string_view public_key);

// Downloads the release, verifies it and replaces executable with it (mode 0755, all or nothing). Refused
// while a backup, restore or verification holds the operation guard.
[[nodiscard]] Status download_and_install(const app::UpdaterSettings& settings, const Release& release,
                                          const Fetch& fetch, const std::string& executable,
                                          const Progress& progress);

}  // namespace tessary::shell::updater
