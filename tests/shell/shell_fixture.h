// One GTK process for the window tests: a shell showing a small page with the buttons the menu clicks,
// helpers that pump the main loop until a condition holds and that run a script in a view.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/context.h"
#include "shell/shell.h"

namespace tessary::testing {

// Runs the main loop until cond holds; false when it did not hold within a generous bound (a hang guard).
bool pump_until(const std::function<bool()>& cond);

// Evaluates body as the body of an async function in view and returns its result as JSON text.
std::string run_js(WebKitWebView* view, const std::string& body);

// Waits until view has finished loading one of our pages.
bool wait_loaded(WebKitWebView* view);

// Owns Brotli-compressed copies of pages and the asset table over them.
class FixtureAssets {
 public:
  void add(std::string key, const std::string& text);
  [[nodiscard]] app::AssetTable table();

 private:
  std::vector<std::pair<std::string, std::string>> files_;
  std::vector<app::Asset> assets_;
  std::vector<std::size_t> sizes_;
};

// The page of the window tests: every button of the menu table records its clicks in window.clicks,
// showHelp() counts into window.helpCalls, and a text field "field".
FixtureAssets& test_page_assets();

}  // namespace tessary::testing
