#include "UpdateCommands.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Commands.h"
#include "core/HumanBytes.h"
#include "core/JsonText.h"
#include "platform/LocalName.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/ReplaceFile.h"
#include "platform/StandardOutputRedirect.h"
#include "platform/Terminal.h"

namespace korvo {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int cnExitOk = 0;
constexpr int cnExitError = 2;
// Progress is shown at most this often; the state is asked for more often,
// so that the end of a short update is seen at once.
constexpr auto cPollInterval = std::chrono::milliseconds(100);
constexpr auto cStateInterval = std::chrono::milliseconds(5);
// A scan of the directory for written bytes costs a stat per file: not at
// every poll.
constexpr auto cScanInterval = std::chrono::milliseconds(500);
constexpr int cnBarWidth = 30;
// The install record changes on every run; it is no file of the application.
constexpr const char* cszInstallRecordName = "InstallRecord.blob";

std::string Duration(double seconds) {
    if (seconds < 0 || seconds > 359999) return "--:--";
    unsigned total = unsigned(seconds + 0.5);
    char text[32];
    if (total >= 3600) std::snprintf(text, sizeof text, "%u:%02u:%02u", total / 3600, total / 60 % 60, total % 60);
    else std::snprintf(text, sizeof text, "%u:%02u", total / 60, total % 60);
    return text;
}

// The regular files below a directory with their size, stamp (identity and
// write time at full resolution: a file put in place anew or written has
// another) and permissions (links are not followed; unreadable entries are
// passed over).
struct CFileState {
    uintmax_t size = 0;
    platform::CFileStamp stamp;
    fs::perms permissions = fs::perms::none;
};
std::map<std::string, CFileState> Snapshot(const std::string& directory) {
    std::map<std::string, CFileState> files;
    std::error_code error;
    fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, error), end;
    for (; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error) || it->path().filename() == cszInstallRecordName) continue;
        CFileState state;
        state.size = it->file_size(error);
        state.permissions = it->symlink_status(error).permissions();
        const std::optional<platform::CFileStamp> stamp = platform::FileStamp(it->path().string());
        if (!error && stamp) {
            state.stamp = *stamp;
            // Named with "/" on every system, as the library names paths.
            files[it->path().lexically_relative(directory).generic_string()] = state;
        }
    }
    return files;
}

bool SameContent(const CFileState& a, const CFileState& b) { return a.size == b.size && a.stamp == b.stamp; }

// Files that are new or were rewritten since the snapshot.
std::vector<std::string> Changed(const std::map<std::string, CFileState>& before,
                                 const std::map<std::string, CFileState>& after) {
    std::vector<std::string> changed;
    for (const auto& [name, state] : after) {
        auto it = before.find(name);
        if (it == before.end() || !SameContent(it->second, state)) changed.push_back(name);
    }
    return changed;
}

// What a verify did to the installed files: those put in place anew or
// rewritten, and those whose content stayed but whose mode was restored.
// Download and temporary files are no installed files.
struct CRepairs {
    std::vector<std::string> repaired;
    std::vector<std::string> modesRestored;
};
CRepairs Repairs(const std::map<std::string, CFileState>& before, const std::map<std::string, CFileState>& after) {
    const std::string partSuffix = platform::cszPartSuffix;
    CRepairs repairs;
    for (const auto& [name, state] : after) {
        const std::string leaf = fs::path(name).filename().string();
        if ((leaf.size() > partSuffix.size() &&
             leaf.compare(leaf.size() - partSuffix.size(), partSuffix.size(), partSuffix) == 0) ||
            platform::IsTemporaryName(leaf))
            continue;
        auto it = before.find(name);
        if (it == before.end() || !SameContent(it->second, state))
            repairs.repaired.push_back(name);
        else if (it->second.permissions != state.permissions)
            repairs.modesRestored.push_back(name);
    }
    return repairs;
}

uintmax_t BytesWritten(const std::map<std::string, CFileState>& before, const std::map<std::string, CFileState>& now) {
    uintmax_t bytes = 0;
    for (const std::string& name : Changed(before, now)) bytes += now.at(name).size;
    return bytes;
}

// What a progress step shows: percentage, bytes written to the directory so
// far, rate and time left (from the percentage's pace).
struct CProgress {
    double percentage = 0.0;
    uintmax_t bytes = 0;
    double seconds = 0.0;
    double Rate() const { return seconds > 0 ? double(bytes) / seconds : 0.0; }
    double SecondsLeft() const { return percentage > 0 ? seconds * (100.0 - percentage) / percentage : -1.0; }
};

// Draws progress as a bar on a terminal, as JSON lines, or as a plain line
// per status change.
class CProgressOutput {
public:
    CProgressOutput(std::FILE* pOut, bool bJson) : m_pOut(pOut), m_bJson(bJson), m_bBar(!bJson && platform::IsTerminal(pOut)) {}

    void Step(uint32_t uState, const CProgress& progress, const std::string& status) {
        if (m_bJson) {
            if (progress.percentage == m_LastPercentage && status == m_LastStatus && uState == m_uLastState) return;
            // Time left is null until the first percentage gives a pace.
            char left[32] = "null";
            if (progress.SecondsLeft() >= 0) std::snprintf(left, sizeof left, "%.0f", progress.SecondsLeft());
            std::fprintf(m_pOut,
                         "{\"type\":\"progress\",\"state\":%u,\"percent\":%.2f,\"status\":%s,\"bytes\":%ju,"
                         "\"bytes_per_second\":%.0f,\"seconds_left\":%s}\n",
                         uState, progress.percentage, common::JsonString(status).c_str(), progress.bytes, progress.Rate(), left);
        } else if (m_bBar) {
            int filled = int(progress.percentage / 100.0 * cnBarWidth);
            std::string bar(size_t(filled), '#');
            bar.resize(cnBarWidth, '.');
            std::fprintf(m_pOut, "\r[%s] %5.1f%%  %s  %s/s  %s left\033[K", bar.c_str(), progress.percentage,
                         common::HumanBytes(double(progress.bytes)).c_str(), common::HumanBytes(progress.Rate()).c_str(),
                         Duration(progress.SecondsLeft()).c_str());
            m_bBarShown = true;
        } else if (status != m_LastStatus && !status.empty()) {
            std::fprintf(m_pOut, "%5.1f%% %s\n", progress.percentage, Printable(status).c_str());
        }
        std::fflush(m_pOut);
        m_LastPercentage = progress.percentage;
        m_LastStatus = status;
        m_uLastState = uState;
    }

    // Ends the bar's line before other text.
    void EndBar() {
        if (m_bBarShown) std::fputc('\n', m_pOut);
        m_bBarShown = false;
    }

private:
    std::FILE* m_pOut;
    bool m_bJson;
    bool m_bBar;
    bool m_bBarShown = false;
    double m_LastPercentage = -1.0;
    std::string m_LastStatus = "\x01";  // no status yet
    uint32_t m_uLastState = 0;
};

}  // namespace

void ApplyUpdateEnvironment(const CAppUpdateOptions& options) {
    if (options.u64LimitRate > 0)
        platform::SetEnvironmentValue("KORVO_DOWNLOAD_RATE_LIMIT", std::to_string(options.u64LimitRate));
    if (options.bVerify) platform::SetEnvironmentValue("KORVO_UPDATE_FORCE_CHECK", "1");
}

int RunAppUpdate(CLibraryLoader& loader, const CAppUpdateOptions& options) {
    // The library's own console lines go to standard error: standard output
    // is korvo's (progress, JSON lines).
    platform::CStandardOutputRedirect redirect;
    std::FILE* pOut = redirect.Output();
    auto* pUpdater = static_cast<IKorvoGameUpdater*>(loader.CreateInterface("KorvoGameUpdater001"));
    if (pUpdater == nullptr) throw std::runtime_error("the library has no KorvoGameUpdater001 interface");

    ApplyUpdateEnvironment(options);
    const auto before = Snapshot(options.directory);
    if (options.bBeta) pUpdater->SetBetaVersionPassword(options.betaPassword.c_str());
    const Clock::time_point start = Clock::now();
    if (!pUpdater->StartUpdate(options.uAppId, options.directory.c_str()))
        throw std::runtime_error("the update could not be started");

    CProgressOutput output(pOut, options.bJson);
    CProgress progress;
    Clock::time_point lastScan = start;
    Clock::time_point lastStep = start - cPollInterval;
    std::map<std::string, CFileState> latest;  // the last scan
    uint32_t uState = 1;
    for (;;) {
        char status[260] = "";
        double percentage = 0.0;
        uState = pUpdater->GetUpdateStatus(&percentage, status);
        const Clock::time_point now = Clock::now();
        if (uState == 1 && now - lastStep < cPollInterval) {
            std::this_thread::sleep_for(cStateInterval);
            continue;
        }
        lastStep = now;
        progress.seconds = std::chrono::duration<double>(now - start).count();
        if (uState != 1 || now - lastScan >= cScanInterval) {
            latest = Snapshot(options.directory);
            progress.bytes = BytesWritten(before, latest);
            lastScan = now;
        }
        // As the library reports it, so that the output shows what a game
        // would see; the last step is the finished (or failed) state.
        progress.percentage = percentage;
        if (uState != 3) output.Step(uState, progress, status);
        if (uState != 1) break;
        std::this_thread::sleep_for(cStateInterval);
    }
    // The scan of the final state is the one the loop made last.
    const std::map<std::string, CFileState>& after = latest;
    const bool bOk = uState == 2;
    const std::string error = bOk ? "" : pUpdater->GetLastErrorText();
    output.EndBar();
    const CRepairs repairs = options.bReportRepairs ? Repairs(before, after) : CRepairs{};
    if (options.bJson) {
        auto list = [](const std::vector<std::string>& names) {
            std::string text;
            for (const std::string& name : names) text += (text.empty() ? "" : ",") + common::JsonString(name);
            return "[" + text + "]";
        };
        const std::string reported = options.bReportRepairs ? ",\"repaired\":" + list(repairs.repaired) +
                                                                  ",\"modes_restored\":" + list(repairs.modesRestored)
                                                            : "";
        std::fprintf(pOut, "{\"type\":\"result\",\"ok\":%s,\"state\":%u,\"error\":%s,\"bytes\":%ju,\"seconds\":%.1f%s}\n",
                     bOk ? "true" : "false", uState, common::JsonString(error).c_str(), progress.bytes, progress.seconds,
                     reported.c_str());
    } else {
        for (const std::string& name : repairs.repaired) std::fprintf(pOut, "repaired %s\n", Printable(name).c_str());
        for (const std::string& name : repairs.modesRestored)
            std::fprintf(pOut, "restored mode %s\n", Printable(name).c_str());
        if (bOk) {
            std::fprintf(pOut, "%s application %u in %s: %s written in %s\n",
                         options.bReportRepairs ? "Verified" : "Updated", options.uAppId,
                         Printable(options.directory).c_str(), common::HumanBytes(double(progress.bytes)).c_str(),
                         Duration(progress.seconds).c_str());
            if (options.bReportRepairs && repairs.repaired.empty() && repairs.modesRestored.empty())
                std::fprintf(pOut, "nothing needed repair\n");
        }
    }
    std::fflush(pOut);
    if (!bOk) std::fprintf(stderr, "korvo: %s\n", PrintableMessage(error).c_str());
    return bOk ? cnExitOk : cnExitError;
}

namespace {
struct CDownloadContext {
    CProgressOutput* pOutput;
    Clock::time_point start;
};

void OnDownloadProgress(uint32_t uBytesSoFar, uint32_t uTotal, void* context) {
    auto* pContext = static_cast<CDownloadContext*>(context);
    CProgress progress;
    progress.bytes = uBytesSoFar;
    progress.percentage = uTotal == 0 ? 100.0 : double(uBytesSoFar) * 100.0 / double(uTotal);
    progress.seconds = std::chrono::duration<double>(Clock::now() - pContext->start).count();
    pContext->pOutput->Step(1, progress, std::to_string(uBytesSoFar) + " of " + std::to_string(uTotal) + " bytes");
}
}  // namespace

int RunFileDownload(CLibraryLoader& loader, uint32_t uAppId, const std::string& depotPath,
                    const std::string& localFile, bool bJson) {
    platform::CStandardOutputRedirect redirect;
    std::FILE* pOut = redirect.Output();
    auto* pDownload = static_cast<IKorvoGameFileDownload*>(loader.CreateInterface("KorvoGameFileDownload001"));
    if (pDownload == nullptr) throw std::runtime_error("the library has no KorvoGameFileDownload001 interface");
    CProgressOutput output(pOut, bJson);
    CDownloadContext context{&output, Clock::now()};
    bool bOk = pDownload->Init(uAppId) &&
               pDownload->DownloadFile(depotPath.c_str(), localFile.c_str(), &OnDownloadProgress, &context);
    const std::string error = bOk ? "" : pDownload->GetLastErrorText();
    pDownload->Shutdown();
    output.EndBar();
    const double seconds = std::chrono::duration<double>(Clock::now() - context.start).count();
    if (bJson)
        std::fprintf(pOut, "{\"type\":\"result\",\"ok\":%s,\"error\":%s,\"file\":%s,\"seconds\":%.1f}\n",
                     bOk ? "true" : "false", common::JsonString(error).c_str(), common::JsonString(localFile).c_str(), seconds);
    else if (bOk)
        std::fprintf(pOut, "Downloaded %s to %s\n", Printable(depotPath).c_str(), Printable(localFile).c_str());
    std::fflush(pOut);
    if (!bOk) std::fprintf(stderr, "korvo: %s\n", PrintableMessage(error).c_str());
    return bOk ? cnExitOk : cnExitError;
}

}  // namespace korvo
