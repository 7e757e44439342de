// Runs korvo-netd on a fresh network root for one test, and the korvo host
// against it in client directories of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blob/CBlobRegistry.h"
#include "net/CIPAddrPort.h"
#include "support/TestSupport.h"

namespace netdtest {

// A shell word for s (single-quoted, with its own single quotes escaped).
inline std::string Quote(const std::string& s) {
    std::string quoted = "'";
    for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::string text = korvotest::ReadFile(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// korvo-netd with the arguments (each quoted); its exit status, and its
// output and errors in *pOutput.
inline int RunNetd(const std::vector<std::string>& args, std::string* pOutput = nullptr) {
    std::string command = korvotest::BinDir() + "/korvo-netd";
    for (const std::string& arg : args) command += " " + Quote(arg);
    return korvotest::RunCommand(command + " 2>&1", pOutput);
}

// korvo-netd with an argument text (words quoted by the caller), which must
// succeed; its output is shown when it does not.
inline void Netd(const std::string& arguments) {
    std::string output;
    ASSERT_EQ(korvotest::RunCommand(korvotest::BinDir() + "/korvo-netd " + arguments + " 2>&1", &output), 0) << output;
}

// korvo with an argument text in clientDirectory (also its KorvoInstallPath),
// reading the client configuration configPath; its exit status, and in
// *pOutput what the shell tail (redirections, a pipe) leaves.
inline int RunKorvo(const std::string& clientDirectory, const std::string& configPath, const std::string& arguments,
                    std::string* pOutput, const std::string& tail = " 2>&1") {
    return korvotest::RunCommand("cd " + Quote(clientDirectory) + " && KorvoInstallPath=" + Quote(clientDirectory) +
                                     " KORVO_CLIENT_CONFIG_FILE=" + Quote(configPath) + " " + korvotest::BinDir() +
                                     "/korvo " + arguments + tail,
                                 pOutput);
}

// A network root with keys, announcing uVersion for "KorvoAPIUpdater", all
// ports chosen by the system.
inline void MakeNetworkRoot(const std::string& root, uint32_t uVersion, const std::string& extraConfig = "") {
    Netd("keygen " + Quote(root));
    korvotest::WriteFile(root + "/netd.cfg", "DirectoryServerPort=0\nConfigServerPort=0\nContentServerDirectoryPort=0\n"
                                             "PublicContentServerPort=0\nCellId=1\n"
                                             "CustomPackageVersions KorvoAPIUpdater=" +
                                                 std::to_string(uVersion) + "\n" + extraConfig);
}

// korvo-netd serving a root until the object goes away. The request log,
// the ports file and the client Korvo.cfg are in the run directory.
// arguments: further serve arguments (--roles LIST, --host NAME), each quoted.
class CNetdProcess {
public:
    CNetdProcess(const std::string& root, const std::string& runDirectory, const std::vector<std::string>& faults = {},
                 const std::vector<std::string>& arguments = {})
        : m_RunDirectory(runDirectory) {
        std::string command = korvotest::BinDir() + "/korvo-netd serve " + Quote(root) + " --run-dir " +
                              Quote(runDirectory) + " --log " + Quote(LogPath()) + " --exit-after 300";
        for (const std::string& fault : faults) command += " --fault " + fault;
        for (const std::string& argument : arguments) command += " " + Quote(argument);
        command += " > " + Quote(runDirectory + "/netd.out") + " 2>&1 & echo $!";
        std::string pid;
        korvotest::RunCommand(command, &pid);
        m_Pid = std::stoi(pid);
        for (int i = 0; i < 500 && !std::ifstream(runDirectory + "/ports"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream ports(runDirectory + "/ports");
        std::string name;
        unsigned port = 0;
        while (ports >> name >> port) m_Ports[name] = static_cast<uint16_t>(port);
        EXPECT_FALSE(m_Ports.empty()) << korvotest::ReadFile(runDirectory + "/netd.out");
    }
    // A stopped process (Signal("STOP")) is let go on, so that it ends.
    ~CNetdProcess() {
        korvotest::RunCommand("kill " + std::to_string(m_Pid) + " 2>/dev/null; kill -CONT " + std::to_string(m_Pid) +
                              " 2>/dev/null");
    }
    CNetdProcess(const CNetdProcess&) = delete;
    CNetdProcess& operator=(const CNetdProcess&) = delete;

    std::string LogPath() const { return m_RunDirectory + "/requests.log"; }
    std::string Log() const { return korvotest::ReadFile(LogPath()); }
    std::string ClientConfigPath() const { return m_RunDirectory + "/Korvo.cfg"; }
    // The roles of the ports file, in its order.
    std::vector<std::string> Roles() const {
        std::vector<std::string> names;
        std::ifstream ports(m_RunDirectory + "/ports");
        std::string name;
        unsigned port = 0;
        while (ports >> name >> port) names.push_back(name);
        return names;
    }
    common::CIPAddrPort Endpoint(const std::string& role) const {
        auto it = m_Ports.find(role);
        EXPECT_NE(it, m_Ports.end()) << role;
        return common::CIPAddrPort::FromOctets(127, 0, 0, 1, it == m_Ports.end() ? 0 : it->second);
    }
    // Log lines that start with the role name followed by a blank and hold text.
    int CountLogLines(const std::string& role, const std::string& text) const {
        std::istringstream in(Log());
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            if (line.rfind(role + " ", 0) == 0 && line.find(text) != std::string::npos) ++n;
        return n;
    }
    // Polls the log until it has uCount such lines; false after 30 s.
    bool WaitForLogLines(const std::string& role, const std::string& text, int uCount = 1) const {
        for (int i = 0; i < 1500; ++i) {
            if (CountLogLines(role, text) >= uCount) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Sends the process a signal ("STOP", "CONT", "KILL").
    void Signal(const std::string& name) const { korvotest::RunCommand("kill -" + name + " " + std::to_string(m_Pid)); }

private:
    std::string m_RunDirectory;
    int m_Pid = 0;
    std::map<std::string, uint16_t> m_Ports;
};

struct CCheckResult {
    int iExit = -1;  // 0: update needed, 1: nothing to update, 2: error
    std::string output;
    bool NeedsUpdate() const { return iExit == 0 && output.find("ERROR") == std::string::npos; }
    bool Current() const { return iExit == 1 && output.find("ERROR") == std::string::npos; }
    bool Failed() const { return iExit == 2 && output.rfind("ERROR: CheckForUpdate - ", 0) == 0; }
};

// `korvo check` in clientDirectory, its registry there, with the given
// client configuration file.
inline CCheckResult RunCheck(const std::string& clientDirectory, const std::string& configPath) {
    CCheckResult r;
    r.iExit = korvotest::RunCommand("cd " + Quote(clientDirectory) + " && KorvoInstallPath=" + Quote(clientDirectory) +
                                        " KORVO_CLIENT_CONFIG_FILE=" + Quote(configPath) + " " + korvotest::BinDir() +
                                        "/korvo check 2>&1",
                                    &r.output);
    return r;
}

// The client registry of a client directory (opened only while no korvo runs).
inline std::unique_ptr<common::CBlobRegistry> ClientRegistryOf(const std::string& clientDirectory) {
    return std::make_unique<common::CBlobRegistry>(clientDirectory + "/ClientRegistry.blob", false, 1000);
}

inline std::vector<common::CIPAddrPort> PersistedConfigServers(const std::string& clientDirectory) {
    std::vector<common::CIPAddrPort> list;
    auto registry = ClientRegistryOf(clientDirectory);
    if (!registry->ValueExists("KorvoServerAddressCache", "ConfigServerIPAddrPort")) return list;
    std::vector<uint8_t> bytes = registry->ReadBinaryValue("KorvoServerAddressCache", "ConfigServerIPAddrPort");
    common::DeserializeIPAddrPorts(bytes.data(), bytes.size(), list);
    return list;
}

}  // namespace netdtest
