// Shared helpers of the record tests: sample records and failure checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "blob/CMultiFieldBlob.h"
#include "records/CRecordBuilder.h"

namespace recordtest {

// Three applications: a game (10) with two depots (10 itself and 11 mounted
// in "content"), its content depot 11, and a tool (20) with no file system.
inline std::vector<Varn::TAppDescription> SampleApps() {
    Varn::TAppDescription game;
    game.uAppId = 10;
    game.name = "Sample Game";
    game.installDirName = "samplegame";
    game.uCurrentVersionId = 3;
    game.uBetaVersionId = 4;
    game.betaVersionPassword = "letmein";
    game.versionIds = {2, 3, 4};
    game.depotEncryptionKey = std::string(32, 'k');
    game.filesystems = {{10, "", false}, {11, "content", true}};
    game.publicKeyText = "30819d300d";

    Varn::TAppDescription content = game;
    content.uAppId = 11;
    content.name = "Sample Game Content";
    content.filesystems = {};
    content.depotEncryptionKey = "";
    content.publicKeyText = "30819d300e";

    Varn::TAppDescription tool;
    tool.uAppId = 20;
    tool.name = "Tool";
    tool.installDirName = "tool";
    tool.uCurrentVersionId = 1;
    return {game, content, tool};
}

// The numeric field name of id, as stored.
inline std::string NumericName(uint32_t id) {
    return std::string{char(id), char(id >> 8), char(id >> 16), char(id >> 24)};
}

// Runs f, which must throw exactly an E (or a subclass) with the message.
template <class E>
void ExpectThrowWithMessage(const std::function<void()>& f, const std::string& expected) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected \"" << expected << '"';
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception type: " << e.what() << " (expected \"" << expected << "\")";
    }
}

// Runs build, which must succeed when expected is null and otherwise throw a
// blob exception (a record's CValidateFieldsException) with that message.
inline void ExpectOutcome(const std::function<void()>& build, const char* expected) {
    if (expected) {
        ExpectThrowWithMessage<common::CMultiFieldBlob::CBlobException>(build, expected);
    } else {
        EXPECT_NO_THROW(build());
    }
}

// Runs f on a malformed input: it may succeed or throw a blob exception (the
// base of every record's CValidateFieldsException), nothing else.
inline void ExpectBlobExceptionOrSuccess(const std::function<void()>& f, const std::string& what) {
    try {
        f();
    } catch (const common::CMultiFieldBlob::CBlobException&) {
    } catch (const std::exception& e) {
        ADD_FAILURE() << what << ": unexpected exception " << e.what();
    }
}

// Every prefix and every single-byte change of image, handed to parse.
inline void ForEachDamagedImage(const std::vector<uint8_t>& image,
                                const std::function<void(const std::vector<uint8_t>&)>& parse) {
    for (size_t n = 0; n < image.size(); ++n) parse(std::vector<uint8_t>(image.begin(), image.begin() + n));
    for (size_t i = 0; i < image.size(); ++i) {
        for (uint8_t x : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF)}) {
            std::vector<uint8_t> damaged = image;
            damaged[i] ^= x;
            parse(damaged);
        }
    }
}

}  // namespace recordtest
