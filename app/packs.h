#pragma once
// The pack definition record Corvel: its JSON document, the version check, the local copy,
// the pack operations, the launcher profile and the Forge installer.

#include "app/transfers.h"
#include "app/error.h"
#include "app/files.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view kDefaultForgeUrl = "https://files.minecraftforge.net";

// What the pack operations run with, read once at start-up.
struct Settings {
  TransferSettings transfers;
  std::string forgeUrl = std::string(kDefaultForgeUrl);  // the Forge file server's base address
};

struct Corvel {
  std::string Name;
  std::string SimpleName;
  std::string UpdateURL;
  std::string Author;
  std::string Version;
  std::string ForgeVer;
  std::string CorvaneMin;
  std::string CorvaneMax;
  nlohmann::json ProfileArgs;  // an object, or null when the definition had none
  FileEntry MCLVersion;
  FileEntry Files;

  // Adds or replaces the pack's profile in the Minecraft folder's launcher_profiles.json.
  [[nodiscard]] Result InstallProfile(const std::string& path, const std::string& mcPath) const;
  // Removes the pack's profile from launcher_profiles.json.
  [[nodiscard]] Result UninstallProfile(const std::string& mcPath) const;
  // Offers to download and run the Forge installer in the folder `path`; reports through the
  // console.
  void InstallForge(const std::string& path, Side side, const Settings& settings) const;

  // True when this program may work with the pack, asking the user when it is out of range.
  bool CheckVersion() const;

  void Install(const std::string& path,
               const std::string& mcPath,
               Side side,
               const Settings& settings) const;
  void Update(const Corvel& newDef,
              const std::string& path,
              const std::string& mcPath,
              Side side,
              const Settings& settings) const;
  void Uninstall(const std::string& path, const std::string& mcPath, Side side) const;

  // Writes the compact JSON document to `path` through a temporary file.
  [[nodiscard]] Result Save(const std::string& path) const;
};

// Decodes a definition document into `out` (which the caller provides empty).
[[nodiscard]] Result DecodeCorvel(std::string_view text, Corvel& out);

// The compact JSON document that Save writes.
std::string EncodeCorvel(const Corvel& corvel);

}  // namespace corvane
