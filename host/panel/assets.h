// The panel's page, script and style sheet, built into the program
// (cmake/embed-assets.cmake writes them from host/panel/web).
#pragma once

namespace vhost {

struct PanelAsset {
    const char* path;  // "/", "/panel.js"
    const char* type;  // its Content-Type
    const char* body;
};

extern const PanelAsset PanelAssets[];
extern const int PanelAssetCount;

}  // namespace vhost
