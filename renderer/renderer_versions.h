// What the plug-in knows about the renderer's major versions: the ranges it
// searches and the rules that change with the version. They live here
// together, so that a renderer release that moves one is one edit.
#pragma once

// The versions an import job starts, newest first.
constexpr int IMPORT_LOWEST_RENDERER_VERSION = 8;
constexpr int IMPORT_HIGHEST_RENDERER_VERSION = 20;

// The versions an installation is looked at for: the support folder (its
// settings file and the log) and the floating pass of the live-library search.
constexpr int INSTALLED_LOWEST_RENDERER_VERSION = 5;
constexpr int INSTALLED_HIGHEST_RENDERER_VERSION = 20;

// The plain bundles searched for the live library.
constexpr int LIVE_LIBRARY_LOWEST_RENDERER_VERSION = 8;
constexpr int LIVE_LIBRARY_HIGHEST_RENDERER_VERSION = 9;

// The version whose scene layout the confirmation searches.
constexpr int SCENE_LAYOUT_RENDERER_VERSION = 8;

// The renderer's own settings file is "VT<n>Settings.xml" with this n,
// whatever version its folder belongs to.
constexpr int RENDERER_SETTINGS_FILE_NUMBER = 9;

// Up to this version an executable's name carries the version ("vantaro6").
constexpr int LAST_NUMBERED_EXECUTABLE_VERSION = 6;

// Up to this version scenes are searched three levels deep, later ones four.
constexpr int LAST_THREE_LEVEL_SCENE_VERSION = 6;
constexpr int OLD_SCENE_SEARCH_DEPTH = 3;
constexpr int SCENE_SEARCH_DEPTH = 4;

// Above this version the live library is "zelvantarolive6", up to it
// "zelvantarolive".
constexpr int LAST_PLAIN_LIVE_LIBRARY_VERSION = 5;
