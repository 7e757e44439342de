/*
 * Korvo updater: what a host program sees.
 *
 * The library libKorvoAPIUpdater.so exports exactly three C functions:
 *
 *   CheckForUpdate   true when the updater's own package must be updated
 *   RunUpdate        downloads and installs the announced package version
 *                    into the current directory; true on success
 *   CreateInterface  the process-wide interface object named by a version
 *                    text ("KorvoGameUpdater001" or "KorvoGameFileDownload001",
 *                    matched ignoring letter case), or null
 *
 * No exception ever leaves the library. CheckForUpdate and RunUpdate print one
 * "ERROR: ..." line to standard output when they fail and return false.
 *
 * The interface objects belong to the library: the host never frees them,
 * which is why they have no virtual destructor. Their virtual operations keep
 * the slot order below; do not reorder them.
 */
#ifndef KORVO_KORVOAPIUPDATER_H
#define KORVO_KORVOAPIUPDATER_H

#include <stdint.h>

#if defined(_WIN32)
/* The DLL's exports are listed, with their ordinals, in its .def file. */
#define KORVO_API
#elif defined(__GNUC__)
#define KORVO_API __attribute__((visibility("default")))
#else
#define KORVO_API
#endif

#ifdef __cplusplus

/* Brings every depot of one application in a local directory up to date on a
 * worker thread while the host polls. */
class IKorvoGameUpdater {
public:
    /* Starts the one update of this object's life; false when one was
     * already started (running or finished), or when installDirectory is
     * null or empty (GetLastErrorText says so; nothing is started). */
    virtual bool StartUpdate(uint32_t appId, const char* installDirectory) = 0;
    /* 0 no update started (outputs untouched), 1 running, 2 finished,
     * 3 failed. statusBuffer must hold at least 260 bytes. */
    virtual uint32_t GetUpdateStatus(double* percentage, char* statusBuffer) = 0;
    /* "Unknown" before any start; valid until the next call. */
    virtual const char* GetLastErrorText() = 0;
    /* Password that selects a beta version at the next StartUpdate. */
    virtual void SetBetaVersionPassword(const char* password) = 0;
};

/* Progress of one single-file download: bytes received so far, the file's
 * size, and the context the caller handed to DownloadFile. */
typedef void (*KorvoFileDownloadProgress)(uint32_t bytesSoFar, uint32_t totalBytes, void* context);

/* Downloads single named files of an application's depots, on the caller's
 * thread. Call from one thread at a time. */
class IKorvoGameFileDownload {
public:
    /* Prepares one content-server connection per depot of the application. */
    virtual bool Init(uint32_t appId) = 0;
    /* false with "File not found" when no depot holds the file. */
    virtual bool DownloadFile(const char* depotFileName, const char* localFileName,
                              KorvoFileDownloadProgress progress, void* context) = 0;
    /* Drops every prepared connection; always true. */
    virtual bool Shutdown() = 0;
    /* The reason of the last failure, empty when none. */
    virtual const char* GetLastErrorText() = 0;
    /* Client text handed to the connections that later Init calls create. */
    virtual void SetClientText(const char* text) = 0;
};

extern "C" {
#endif

KORVO_API bool CheckForUpdate(void);
KORVO_API void* CreateInterface(const char* interfaceVersion);
KORVO_API bool RunUpdate(void);

#ifdef __cplusplus
}
#endif

#endif /* KORVO_KORVOAPIUPDATER_H */
