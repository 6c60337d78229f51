// The process-wide settings object: the plug-in identifier, the default
// textures folder derived once from the renderer's own settings file, and
// access to the two user settings in the preferences file. The user settings
// are not cached: every read parses the preferences file again.
#pragma once

#include <string>

class PluginSettings {
public:
    // The process-wide object, built on first use (thread-safe, once only).
    static PluginSettings& instance();

    std::string identifier() const;
    std::string default_textures_folder() const;
    std::string include_avatar_key() const;
    std::string preferences_path() const;
    std::string textures_folder_key() const;

    // Text stored under key in the preferences file, or empty.
    std::string read_value(const std::string& key) const;
    // Stored include-avatar text, or "false".
    std::string include_avatar() const;
    // Stored textures folder, or the default textures folder.
    std::string textures_folder() const;
    // true when path names an existing directory (links followed).
    bool is_existing_folder(const std::string& path) const;
    // Writes both settings into the preferences file; failures are silent.
    void save_values(const std::string& include_avatar, const std::string& textures_folder) const;

    PluginSettings(const PluginSettings&) = delete;
    PluginSettings& operator=(const PluginSettings&) = delete;

private:
    PluginSettings();
    // Tests build a fresh object, the way instance() does, after changing
    // HOME or the renderer installation (tests/support/fresh_settings.h).
    friend struct FreshPluginSettings;

    std::string identifier_;
    std::string default_textures_folder_;
    std::string include_avatar_key_;
    std::string preferences_path_;
    std::string textures_folder_key_;
};
