// A fake machine for the inventory tests: Homebrew bin folders, the VS Code places, an applications
// folder and a users root inside a test folder, and a fake `which` that finds nothing unless told.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "inventory/locations.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"

namespace tessary::testing {

class FakeMachine {
 public:
  FakeMachine()
      : places_(make_places(root_.path())),
        which_(std::make_unique<FakeTool>(tools(), platform::Tool::Which, "exit 1")) {}

  [[nodiscard]] std::string path(const std::string& rel) const { return root_ / rel; }
  [[nodiscard]] std::string opt_bin() const { return path("opt/homebrew/bin"); }
  [[nodiscard]] std::string local_bin() const { return path("usr/local/bin"); }
  [[nodiscard]] std::string linuxbrew_bin() const { return path("linuxbrew/bin"); }
  [[nodiscard]] std::string vscode_app() const {
    return path("Applications/Visual Studio Code.app/Contents/Resources/app/bin/code");
  }
  [[nodiscard]] std::string applications() const { return path("Applications"); }

  // Writes an executable script at path (folders created): "#!/bin/sh\n" + body.
  std::string tool(const std::string& at, const std::string& body) const {
    std::filesystem::create_directories(std::filesystem::path(at).parent_path());
    write_script(at, "#!/bin/sh\n" + body + "\n");
    return at;
  }

  // Replaces the fake `which` with one running body.
  void which(const std::string& body) {
    which_.reset();
    which_ = std::make_unique<FakeTool>(tools(), platform::Tool::Which, body);
  }
  [[nodiscard]] const FakeTool& which_tool() const { return *which_; }

 private:
  std::string tools() const {
    std::filesystem::create_directories(root_ / "tools");
    return root_ / "tools";
  }

  static inventory::Locations make_places(const std::string& root) {
    inventory::Locations places;
    places.homebrew_bins = {root + "/opt/homebrew/bin", root + "/usr/local/bin", root + "/linuxbrew/bin"};
    places.vscode_commands = {root + "/Applications/Visual Studio Code.app/Contents/Resources/app/bin/code",
                              root + "/usr/local/bin/code", root + "/opt/homebrew/bin/code"};
    places.application_folders = {root + "/Applications"};
    places.users_root = root + "/Users";
    return places;
  }

  TempDir root_;
  inventory::ScopedLocations places_;
  std::unique_ptr<FakeTool> which_;
};

}  // namespace tessary::testing
