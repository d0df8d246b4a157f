// e2e_scenario: what a host-neutral end-to-end scenario sets up: fake
// back ends grouped in clusters, the plugin-cfg.xml that routes to them,
// and one host (e2e_hosts.h) with Corvid in front of them in a private
// directory.  On destruction the host is stopped and its output checked
// for faults.  Header-only.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e_hosts.h"
#include "fake_backend.h"

namespace corvide2e {

using corvidtest::FakeBackend;

struct Cluster {
    std::string name;
    std::string uri;
    std::string attrs;
    std::vector<std::pair<std::string, FakeBackend*>> servers;  // clone ID, back end
    std::string vhost = "";                                     // "" : every host ("*:*")
};

// extra: elements added at the end of the Config element.
inline std::string configXml(const std::string& dir, const std::string& configAttrs,
                             const std::vector<Cluster>& clusters, const std::string& extra = "")
{
    std::string x = "<?xml version=\"1.0\"?>\n<Config " + configAttrs + ">\n";
    x += "  <Log LogLevel=\"Debug\" Name=\"" + dir + "/plugin.log\"/>\n";
    x += "  <Property Name=\"esiEnable\" Value=\"false\"/>\n";
    x += "  <VirtualHostGroup Name=\"hosts\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n";
    for (const Cluster& c : clusters) {
        std::string hosts = "hosts";
        if (!c.vhost.empty()) {
            hosts = c.name + "_hosts";
            x += "  <VirtualHostGroup Name=\"" + hosts + "\"><VirtualHost Name=\"" + c.vhost +
                "\"/></VirtualHostGroup>\n";
        }
        x += "  <UriGroup Name=\"" + c.name + "_uris\"><Uri Name=\"" + c.uri + "\"/></UriGroup>\n";
        x += "  <ServerGroup Name=\"" + c.name + "\" " + c.attrs + ">\n";
        for (const auto& [clone, be] : c.servers) {
            x += "    <Server Name=\"" + be->name() + "\" CloneID=\"" + clone + "\" ConnectTimeout=\"2\">\n";
            x += "      <Transport Hostname=\"127.0.0.1\" Port=\"" + std::to_string(be->port()) +
                "\" Protocol=\"http\"/>\n    </Server>\n";
        }
        x += "  </ServerGroup>\n";
        x += "  <Route VirtualHostGroup=\"" + hosts + "\" UriGroup=\"" + c.name + "_uris\" ServerGroup=\"" + c.name +
            "\"/>\n";
    }
    return x + extra + "</Config>\n";
}

// One host with Corvid in front of fake back ends, in its own directory.
class Instance {
public:
    explicit Instance(HostKind kind) : kind(kind), host(makeHost(kind)) { }
    ~Instance()
    {
        if (!started) {
            for (auto& b : backends) b->stop();
            return;
        }
        bool clean = host->stop();
        for (auto& b : backends) b->stop();
        std::string out = host->output();
        // A fault inside a host process shows only in its output.
        EXPECT_EQ(out.find("ERROR: AddressSanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
        EXPECT_EQ(out.find("Segmentation fault"), std::string::npos) << out;
        EXPECT_EQ(out.find("exit signal"), std::string::npos) << out;
        EXPECT_TRUE(clean) << "the host did not stop cleanly:\n" << out;
    }
    FakeBackend* addBackend(const std::string& name)
    {
        backends.push_back(std::make_unique<FakeBackend>(name));
        FakeBackend* b = backends.back().get();
        if (!b->start()) return nullptr;
        b->addResponseHeader("Server", "FakeBackend/1.0");
        return b;
    }
    void writeConfig(const std::string& attrs, const std::vector<Cluster>& clusters)
    {
        writeFile(configFile(), configXml(dir.path(), attrs, clusters, extraXml));
    }
    bool start(const std::string& attrs, const std::vector<Cluster>& clusters, HostOptions o = {})
    {
        writeConfig(attrs, clusters);
        return launch(std::move(o));
    }
    // Starts the host on the routing file as it is (written by the test).
    bool launch(HostOptions o = {})
    {
        std::string docroot = dir.path() + "/docroot";
        mkdir(docroot.c_str(), 0755);
        writeFile(docroot + "/index.html", "static page\n");
        o.configFile = configFile();
        o.docroot = docroot;
        bool ok = host->start(dir.path(), o);
        started = ok;
        if (!ok) ADD_FAILURE() << hostKindName(kind) << " did not start:\n" << host->output();
        return ok;
    }
    std::string configFile() const { return dir.path() + "/plugin-cfg.xml"; }
    std::string log() const { return readFile(dir.path() + "/plugin.log"); }
    int port() const { return host->port(); }
    std::string url(const std::string& target) const
    {
        return "'http://127.0.0.1:" + std::to_string(port()) + target + "'";
    }

    HostKind kind;
    // Elements the routing file carries besides the clusters.
    std::string extraXml;
    bool started = false;
    ScratchDir dir;
    std::unique_ptr<ProxyHost> host;
    std::vector<std::unique_ptr<FakeBackend>> backends;
};

// A scenario run against each host: skipped where the host is not
// installed, with a fresh instance of it for every test.
class InstanceTest : public ::testing::TestWithParam<HostKind> {
protected:
    void SetUp() override
    {
        std::string why;
        if (!hostAvailable(GetParam(), &why)) GTEST_SKIP() << why;
        inst = std::make_unique<Instance>(GetParam());
    }
    void TearDown() override { inst.reset(); }
    std::unique_ptr<Instance> inst;
};

}  // namespace corvide2e
