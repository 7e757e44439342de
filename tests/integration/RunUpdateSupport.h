// Set-up of the self-update tests: a network root served by korvo-netd in a
// child process (free ports on 127.0.0.1, request log in the root), and a
// client directory in which build/bin/korvo runs as a new process each time.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>

#include "blob/CBlobRegistry.h"
#include "support/TestSupport.h"

namespace runupdatetest {

inline std::string Quote(const std::string& text) { return "'" + text + "'"; }

inline bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Key pairs made once per test process (RSA key generation is slow), copied
// into every network root.
inline const std::string& SharedKeysRoot() {
    static korvotest::CTempDir s_Dir;
    static bool s_bMade = false;
    if (!s_bMade) {
        std::string out;
        int rc = korvotest::RunCommand(Quote(korvotest::BinDir() + "/korvo-netd") + " keygen " + Quote(s_Dir.Path()) +
                                           " 2>&1",
                                       &out);
        if (rc != 0) throw std::runtime_error("keygen failed: " + out);
        s_bMade = true;
    }
    return s_Dir.Path();
}

class CNetwork {
public:
    // extraConfig: further netd.cfg lines (public content servers ...).
    explicit CNetwork(const std::string& extraConfig = "") {
        korvotest::RunCommand("mkdir -p " + Quote(Root()) + " && cp -r " + Quote(SharedKeysRoot() + "/keys") + " " +
                              Quote(Root() + "/keys"));
        korvotest::WriteFile(Root() + "/netd.cfg",
                             "DirectoryServerPort=0\nConfigServerPort=0\nContentServerDirectoryPort=0\nCellId=1\n" +
                                 extraConfig);
    }
    ~CNetwork() { Stop(); }

    std::string Root() const { return m_Dir.Path() + "/root"; }
    std::string Path(const std::string& name) const { return m_Dir / name; }
    std::string RunDir() const { return Root() + "/run"; }
    std::string ClientConfig() const { return RunDir() + "/Korvo.cfg"; }
    std::string Log() const { return Exists(RunDir() + "/requests.log") ? korvotest::ReadFile(RunDir() + "/requests.log") : ""; }

    // korvo-netd pkg publish ROOT KorvoAPIUpdater VERSION ARGS
    void Publish(uint32_t uVersion, const std::string& args) {
        std::string out;
        int rc = korvotest::RunCommand(Quote(korvotest::BinDir() + "/korvo-netd") + " pkg publish " + Quote(Root()) +
                                           " KorvoAPIUpdater " + std::to_string(uVersion) + " " + args + " 2>&1",
                                       &out);
        ASSERT_EQ(rc, 0) << out;
    }
    // Makes a directory of files (name -> content) below the test directory.
    std::string MakeTree(const std::string& name, const std::map<std::string, std::string>& files) {
        std::string dir = m_Dir / name;
        for (const auto& [file, content] : files) {
            std::string path = dir + "/" + file;
            korvotest::RunCommand("mkdir -p " + Quote(path.substr(0, path.rfind('/'))));
            korvotest::WriteFile(path, content);
        }
        return dir;
    }

    void Start(const std::string& faults = "") {
        Stop();
        korvotest::RunCommand("rm -f " + Quote(RunDir() + "/ports"));
        std::string pid;
        korvotest::RunCommand(Quote(korvotest::BinDir() + "/korvo-netd") + " serve " + Quote(Root()) + " --run-dir " +
                                  Quote(RunDir()) + " --log " + Quote(RunDir() + "/requests.log") +
                                  " --log-level debug --exit-after 300 " + faults + " >" + Quote(m_Dir / "netd.out") + " 2>&1 & echo $!",
                              &pid);
        m_Pid = std::stoi(pid);
        for (int i = 0; i < 600 && !Exists(RunDir() + "/ports"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(Exists(RunDir() + "/ports")) << korvotest::ReadFile(m_Dir / "netd.out");
    }
    // The running server's process id (0 when stopped) and a role's port
    // from its ports file (0 when the role is not there).
    int Pid() const { return m_Pid; }
    uint16_t Port(const std::string& role) const {
        std::ifstream ports(RunDir() + "/ports");
        std::string name;
        unsigned port = 0;
        while (ports >> name >> port)
            if (name == role) return static_cast<uint16_t>(port);
        return 0;
    }
    void Stop() {
        if (m_Pid <= 0) return;
        ::kill(m_Pid, SIGKILL);  // gone at once: a stop request would drain first
        for (int i = 0; i < 500 && ::kill(m_Pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m_Pid = 0;
    }

private:
    korvotest::CTempDir m_Dir;
    int m_Pid = 0;
};

// A client installation directory; each Run is a new korvo process.
class CClient {
public:
    explicit CClient(const CNetwork& network) : m_Network(network) {}
    const std::string& Dir() const { return m_Dir.Path(); }
    std::string Path(const std::string& name) const { return m_Dir / name; }

    // Exit status of `korvo <command>`; its standard output in *pOut.
    int Run(const std::string& command, std::string* pOut = nullptr) {
        std::string out;
        int rc = korvotest::RunCommand("cd " + Quote(Dir()) + " && KorvoInstallPath=" + Quote(Dir()) +
                                           " KORVO_CLIENT_CONFIG_FILE=" + Quote(m_Network.ClientConfig()) +
                                           " timeout 120 " + Quote(korvotest::BinDir() + "/korvo") + " " + command +
                                           " 2>/dev/null",
                                       &out);
        if (pOut) *pOut = out;
        return rc;
    }
    std::unique_ptr<common::CBlobRegistry> Registry() const {
        return std::make_unique<common::CBlobRegistry>(m_Dir / "ClientRegistry.blob", true, 5000);
    }
    std::string InstalledVersion() const {
        auto registry = Registry();
        return registry->ValueExists("ClientAppVersionNum", "KorvoAPIUpdater")
                   ? registry->GetStringValue("ClientAppVersionNum", "KorvoAPIUpdater")
                   : "";
    }

private:
    const CNetwork& m_Network;
    korvotest::CTempDir m_Dir;
};

inline int CountOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace runupdatetest
