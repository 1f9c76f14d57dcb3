// Test support: the loopback search engine (tests/fixtures/search/fake_engine.py) and the saved pages.
#pragma once
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "base/rt/rt.h"
#include "support/listening_server.h"
#include "support/source_tree.h"

namespace zelvor::testing {

// Reads in binary mode so the saved page comes back byte for byte. A missing file throws, since an
// empty page could pass for one without results.
inline std::string search_fixture(const std::string& name) {
    std::ifstream in(source_path("tests/fixtures/search/" + name), std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + name);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class FakeEngineProcess : public ListeningServer {
public:
    // Port 0 lets the system pick a free port, so servers of several tests can run at once without
    // a clash.
    FakeEngineProcess()
        : ListeningServer("python3", {source_path("tests/fixtures/search/fake_engine.py"), "--port", "0"}) {}

    // Every request served so far: {"target", "proxied", "query"}.
    nlohmann::json requests() const {
        auto client = base::http::Client::create();
        base::http::Request request;
        request.method = base::http::Method::get;
        request.url = url("/__requests");
        auto response = rt::block_on(client->send(std::move(request)));
        // Both the running of the task and the request can fail, and either one throws. Text that
        // is not JSON makes the parse below throw as well.
        if (!response || !*response) throw std::runtime_error("fake engine unreachable");
        return nlohmann::json::parse((*response)->body);
    }
};

}  // namespace zelvor::testing
