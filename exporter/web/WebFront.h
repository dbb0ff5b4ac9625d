// SPDX-License-Identifier: MIT
// What the exporter serves at each path (the landing page, the metrics), on
// the server HttpServer runs. It knows the rest of the exporter only through
// its hooks, so that the server behind it can change without the run loop or
// the targets noticing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "exporter/ExporterOptions.h"

namespace prometheus {
class Collectable;
}  // namespace prometheus

namespace ravelto {

class THttpServer;

struct TWebHooks {
    // The exposition in the text format, written into Into (cleared first).
    std::function<void(std::string& Into)> Render;
    // The exposition a piece at a time, protobuf or text: served instead of
    // Render where set.
    std::function<TWebHandlers::TPieces(bool Protobuf)> Pieces;
    // Asks the run loop to reread the targets and returns; Done follows on
    // the run loop's thread, false with the reason when the list was not taken.
    std::function<void(std::function<void(bool Taken, const std::string& Error)> Done)> Reload;
    // Alive; and started with every target's first look-up done. Cheap: asked
    // on the server's event loop.
    std::function<bool()> Healthy;
    std::function<bool()> Ready;
    // The page at / and /target (HTML and its status); empty: a landing page.
    std::function<std::string(const std::string& Path, const std::string& Query, int& Status)> Page;
};

class TWebFront {
  public:
    TWebFront(const TExporterOptions& Options, TWebHooks Hooks);
    ~TWebFront();
    // Listens and serves; false with the reason in Error, without the program's name.
    bool Open(std::string& Error);
    // Where it listens ("127.0.0.1:10190", "[::]:10190"), and whether with TLS.
    std::vector<std::string> Addresses() const;
    bool Tls() const;

  private:
    TExporterOptions FOptions;
    TWebHooks FHooks;
    std::unique_ptr<THttpServer> FServer;
};

// The hook's Render for a registry: numbers in their shortest form.
std::function<void(std::string& Into)> RenderOf(std::shared_ptr<prometheus::Collectable> Registry);

}  // namespace ravelto
