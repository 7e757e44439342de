/*
 * Exercises CConfigDatabase on text given directly or read from a file: lines of an optional
 * namespace followed by name=value pairs, with quoting, # comments, %VAR%,default expansion from
 * the environment, and a !-marked name that overrides the same name from a parent namespace. A
 * lookup by dotted name merges the root and every namespace on the path, so clashes between levels
 * show only when such a path is looked up. Outcome turns each kind of exception into an EError and
 * its text, so the table-driven tests can state both in each row. Further tests cover the
 * line-length limit, typed getters, in-memory setters, sub-databases and unreadable files.
 */
#include "config/CConfigDatabase.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/ConfigExceptions.h"
#include "support/TestSupport.h"

using common::CConfigDatabase;
using korvotest::CTempDir;
using korvotest::WriteFile;

namespace {

// eRuntime also takes in unexpected named-args exceptions, which carry a prefix that no expected
// message has, so they show up as a mismatch.
enum class EError { eNone, eTokens, eInsert, eRuntime };

// Runs f and tells which kind of exception it threw and with what text.
std::pair<EError, std::string> Outcome(const std::function<void()>& f) {
    // The first matching catch clause decides the kind; an exception of none of these types leaves
    // Outcome and gtest reports it.
    try {
        f();
    } catch (const common::CGetTokensException& e) {
        return {EError::eTokens, e.what()};
    } catch (const common::CNamedArgsInsertException& e) {
        return {EError::eInsert, e.what()};
    } catch (const common::CNamedArgsException& e) {
        return {EError::eRuntime, std::string("unexpected named-args exception: ") + e.what()};
    } catch (const common::CRuntimeError& e) {
        return {EError::eRuntime, e.what()};
    }
    // No exception gives eNone with an empty text.
    return {EError::eNone, ""};
}

// An input (text or name) and the failure it must give.
struct CFailureCase {
    const char* input;
    EError error;
    const char* message;
};

// Both the kind and the exact text are compared, so a row expecting eNone must also expect an
// empty message.
void ExpectFailure(const std::function<void()>& f, EError error, const std::string& message) {
    auto outcome = Outcome(f);
    EXPECT_EQ(outcome.first, error);
    EXPECT_EQ(outcome.second, message);
}

using korvotest::CScopedEnv;

// Gives nullopt whenever GetString reports the name as undefined, which the tables use both for
// missing names and for values that come out empty.
std::optional<std::string> Lookup(const CConfigDatabase& db, const std::string& name) {
    std::string value;
    if (!db.GetString(name, &value)) return std::nullopt;
    return value;
}

}  // namespace

// Texts that load, and what a lookup of one name gives in them (nullopt: not found).
TEST(ConfigDatabase, LookupsByTable) {
    // Three variables for the %...% rows, kept for this scope: one set, one set to an empty
    // string, and one removed.
    CScopedEnv set("KORVO_TEST_CFG_SET", "/home/tester");
    CScopedEnv empty("KORVO_TEST_CFG_EMPTY", "");
    CScopedEnv unset("KORVO_TEST_CFG_UNSET", nullptr);
    struct Case {
        std::string text;
        const char* name;
        std::optional<std::string> expected;
    };
    // Namespaces match whole dot-separated segments and pass their pairs down: net's Timeout is
    // seen from net.sub but not from the root or netx, and net does not see a pair of net.sub. A
    // !A in net overrides the root's A for net and below while the root keeps 1. %VAR%,default
    // takes the variable when it is set and the default otherwise, %% is a literal %, and an empty
    // result counts as not defined.
    const std::vector<Case> cases = {
        {"A=1 B=2\n", "A", "1"},
        {"A=1 B=2\n", "B", "2"},
        {"A = 1\tB==2\n", "B", "2"},
        {"A=x=y\n", "A", "x=y"},
        {"net Timeout=5\n", "net.Timeout", "5"},
        {"net Timeout=5\n", "net.sub.Timeout", "5"},
        {"net Timeout=5\n", "Timeout", std::nullopt},
        {"net Timeout=5\n", "netx.Timeout", std::nullopt},
        {"net.sub Timeout=5\n", "net.Timeout", std::nullopt},
        {"A=1\nnet !A=2\n", "net.A", "2"},
        {"A=1\nnet !A=2\n", "A", "1"},
        {"A=1\nnet !A=2\n", "net.!A", "2"},
        {"!A=1\n", "A", "1"},
        {"A=1\n!A=2\n", "A", "2"},
        {"A=1\nnet !A=2\nnet.sub !A=3\n", "net.sub.x.A", "3"},
        {"net A=1\nnet B=2\n", "net.B", "2"},
        {"A=%KORVO_TEST_CFG_SET%,/tmp\n", "A", "/home/tester"},
        {"A=%KORVO_TEST_CFG_UNSET%,/tmp\n", "A", "/tmp"},
        {"A='%KORVO_TEST_CFG_UNSET%,a default'\n", "A", "a default"},
        {"A=%KORVO_TEST_CFG_UNSET%,\n", "A", std::nullopt},  // defined but empty
        // Set to empty wins (where a variable can be empty: not on Windows).
        {"A=%KORVO_TEST_CFG_EMPTY%,x\n", "A",
         std::getenv("KORVO_TEST_CFG_EMPTY") != nullptr ? std::nullopt : std::optional<std::string>("x")},
        {"A=%%x\n", "A", "%x"},
        {"A='a b'\n", "A", "a b"},
        {"A=\"it's\"\n", "A", "it's"},
        {"A=''\n", "A", std::nullopt},
        {"'my key'=v\n", "my key", "v"},
        {"A=x'y'=z\n", "y", "z"},  // an unquoted token stops at a quote
        {"# A=1\n", "A", std::nullopt},
        {"  #A=1\n", "A", std::nullopt},
        {"A=1 #B=2\n", "B", std::nullopt},
        {"A=1 #B=2\n", "A", "1"},
        {"\n\n   \t\nA=1", "A", "1"},  // blank lines; last line without a line feed
        {"A=1\r\nB=2\r\n", "B", "2"},
        {std::string("A=1\0B=2\nC=3\n", 12), "B", std::nullopt},  // nothing after a zero byte counts
        {std::string("A=1\0B=2\nC=3\n", 12), "C", "3"},
        {"lonely\nA=1\n", "A", "1"},  // a namespace without pairs
        {"a Case=1\n", "A.Case", std::nullopt},
        {"A=1\n", "a", std::nullopt},
    };
    // The second constructor argument is false here, so the first is the text itself; the file
    // tests pass a path with true.
    for (const auto& c : cases) {
        SCOPED_TRACE("text: " + c.text + " name: " + c.name);
        CConfigDatabase db(c.text, false);
        // The rest of the table shows that # starts a comment even after a pair on the same line,
        // that a zero byte ends only its own line, that CR LF endings work, and that names are
        // case-sensitive.
        EXPECT_EQ(Lookup(db, c.name), c.expected);
    }
}

// Texts that must not load, with the exact exception and message.
TEST(ConfigDatabase, FormatErrorsByTable) {
    CScopedEnv unset("KORVO_TEST_CFG_UNSET", nullptr);
    // Unbalanced quotes fail while tokenising (eTokens); everything else fails while inserting a
    // pair (eInsert). The message quotes the line without its CR, as the A=   row shows. A plain A
    // after !A is a duplicate, although !A after A replaces it.
    const std::vector<CFailureCase> cases = {
        {"A=1 B\n", EError::eInsert, "Missing key/value separator ('=') in line: A=1 B"},
        {"net A 5\n", EError::eInsert, "Missing key/value separator ('=') in line: net A 5"},
        {"A=\n", EError::eInsert, "Missing value in line: A="},
        {"A=   \r\n", EError::eInsert, "Missing value in line: A=   "},
        {"A=#x\n", EError::eInsert, "Missing value in line: A=#x"},
        {"ok=1\nA=%x\n", EError::eInsert, "Badly formed '%' value (only one '%') in line: A=%x"},
        {"A=%x%\n", EError::eInsert, "Badly formed '%' value (missing ,Default) in line: A=%x%"},
        {"A=%x%y\n", EError::eInsert, "Badly formed '%' value (missing ,Default) in line: A=%x%y"},
        {"A='a b\n", EError::eTokens, "Missing end-quote in: A='a b"},
        {"net \"A=1\n", EError::eTokens, "Missing end-quote in: net \"A=1"},
        {"A=1 A=2\n", EError::eInsert, "Failed to insert A=2 - already defined to: 1"},
        {"A=1\nA=2\n", EError::eInsert, "Failed to insert A=2 - already defined to: 1"},
        {"!A=1\nA=2\n", EError::eInsert, "Failed to insert A=2 - already defined to: 1"},
        {"net A=1\nnet A=2\n", EError::eInsert, "Failed to insert A=2 - already defined to: 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // The exception is expected from the constructor, so these texts fail as a whole rather
        // than at some later lookup.
        ExpectFailure([&] { CConfigDatabase db(c.input, false); }, c.error, c.message);
    }
}

TEST(ConfigDatabase, LookupErrors) {
    // Loads without error although net redefines A without a !; the clash is found only when a
    // lookup merges the root with net.
    CConfigDatabase db("A=1\nnet A=2\nnet.sub !B=1\n", false);
    // net.sub inherits the clash from net. A name with an empty segment, at either end, is a
    // CRuntimeError that names the bad namespace.
    const std::vector<CFailureCase> cases = {
        {"net.A", EError::eInsert, "Failed to insert A=2 - already defined to: 1"},
        {"net.sub.A", EError::eInsert, "Failed to insert A=2 - already defined to: 1"},
        {"net.", EError::eRuntime, "Bad HierarhicalNamedArgs namespace name: net."},
        {".net.B", EError::eRuntime, "Bad HierarhicalNamedArgs namespace name: .net"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // A null output pointer is allowed; the call still performs the merge and so still throws.
        ExpectFailure([&] { db.GetString(c.input, nullptr); }, c.error, c.message);
    }
    // The failure is in the merge, so every typed getter and the sub-database report it too.
    EXPECT_THROW(db.GetBoolean("net.A", nullptr), common::CNamedArgsInsertException);
    // GetSubDatabase merges the same path, so it fails the same way, and it rejects the same bad
    // names.
    EXPECT_THROW(db.GetSubDatabase("net"), common::CNamedArgsInsertException);
    EXPECT_THROW(db.GetSubDatabase("net."), common::CRuntimeError);
    EXPECT_TRUE(db.GetString("A", nullptr));  // the root alone is fine
}

TEST(ConfigDatabase, LineOf511CharactersIsReadAndOf512EndsTheReading) {
    // line(n) is exactly n characters (L, = and n-2 x's), so line(511) stores 509 x's.
    auto line = [](size_t length) { return "L=" + std::string(length - 2, 'x'); };
    CTempDir dir;
    // The limit holds for text given directly and for the same text read from a file.
    for (bool bFile : {false, true}) {
        SCOPED_TRACE(bFile ? "file" : "text");
        auto load = [&](const std::string& text) {
            if (!bFile) return std::make_unique<CConfigDatabase>(text, false);
            WriteFile(dir / "k.cfg", text);
            return std::make_unique<CConfigDatabase>(dir / "k.cfg", true);
        };
        auto ok = load("A=1\n" + line(511) + "\nB=2\n");
        EXPECT_EQ(Lookup(*ok, "L"), std::string(509, 'x'));
        EXPECT_EQ(Lookup(*ok, "B"), "2");
        EXPECT_EQ(Lookup(*load(line(511)), "L"), std::string(509, 'x'));  // at the end, no line feed
        // A CR counts as a character of the line.
        EXPECT_EQ(Lookup(*load(line(510) + "\r\nB=2\n"), "B"), "2");
        EXPECT_EQ(Lookup(*load(line(511) + "\r\nB=2\n"), "B"), std::nullopt);

        // A line of 512 characters keeps what came before it and drops that line and everything
        // after it.
        auto cut = load("A=1\n" + line(512) + "\nB=2\n");
        EXPECT_EQ(Lookup(*cut, "A"), "1");
        EXPECT_EQ(Lookup(*cut, "L"), std::nullopt);
        EXPECT_EQ(Lookup(*cut, "B"), std::nullopt);
        // A broken line after the long one is never parsed.
        EXPECT_NO_THROW(load("A=1\n" + std::string(5000, 'y') + "\nbroken\"\n"));
        EXPECT_EQ(Lookup(*load(line(512)), "L"), std::nullopt);
    }
}

TEST(ConfigDatabase, TypedGetters) {
    // Values are stored as text and each getter converts on request, so bad numbers load fine and
    // fail only in the getter that reads them.
    CConfigDatabase db(
        "u=42 big=4294967295 over=4294967296 neg=-1 junk=12x empty='' hex=0x10\n"
        "s=-2147483648 smax=2147483647 sover=2147483648\n"
        "t1=on t2=yes t3=1 f1=On f2=true f3=YES f4=0 f5=off\n",
        false);
    uint32_t u = 0;
    EXPECT_TRUE(db.GetUnsignedNumber("u", &u));
    EXPECT_EQ(u, 42u);
    EXPECT_TRUE(db.GetUnsignedNumber("big", &u));
    EXPECT_EQ(u, 4294967295u);
    EXPECT_TRUE(db.GetUnsignedNumber("u", nullptr));
    EXPECT_FALSE(db.GetUnsignedNumber("missing", &u));
    // An empty quoted value counts as not defined, so the getter returns false instead of
    // throwing.
    EXPECT_FALSE(db.GetUnsignedNumber("empty", &u));
    // A value above 2^32-1, a negative one, trailing junk and hex are all rejected. The expected
    // message quotes the stored text, which is fetched first with GetString.
    for (const char* bad : {"over", "neg", "junk", "hex"}) {
        SCOPED_TRACE(bad);
        std::string value;
        ASSERT_TRUE(db.GetString(bad, &value));
        ExpectFailure([&] { db.GetUnsignedNumber(bad, &u); }, EError::eRuntime,
                      "Bad number string: '" + value + "' is not a unsigned number");
    }

    int32_t s = 0;
    EXPECT_TRUE(db.GetSignedNumber("s", &s));
    EXPECT_EQ(s, INT32_MIN);
    EXPECT_TRUE(db.GetSignedNumber("smax", &s));
    EXPECT_EQ(s, INT32_MAX);
    // -1, which is rejected as unsigned, is accepted as signed; 2147483648 is one past INT32_MAX.
    EXPECT_TRUE(db.GetSignedNumber("neg", &s));
    EXPECT_EQ(s, -1);
    ExpectFailure([&] { db.GetSignedNumber("sover", &s); }, EError::eRuntime,
                  "Bad number string: '2147483648' is not a signed number");
    ExpectFailure([&] { db.GetSignedNumber("junk", &s); }, EError::eRuntime,
                  "Bad number string: '12x' is not a signed number");

    for (const char* name : {"t1", "t2", "t3", "f1", "f2", "f3", "f4", "f5"}) {
        SCOPED_TRACE(name);
        // b starts as the opposite of the expected result, so the equality check shows that each
        // call wrote to b. Only the lowercase on, yes and 1 are expected as true; On, true, YES, 0
        // and off all read false, while the getter still returns true.
        bool b = name[0] != 't';
        EXPECT_TRUE(db.GetBoolean(name, &b));
        EXPECT_EQ(b, name[0] == 't');
    }
    // A missing name gives false even when the output pointer is null.
    EXPECT_FALSE(db.GetBoolean("missing", nullptr));
}

TEST(ConfigDatabase, NumberMessageIsCutTo256Characters) {
    // The value is 400 nines followed by an x, so the message would be longer than 400 characters;
    // the checks show it is cut to exactly 256 and still starts with the value.
    CConfigDatabase db("n='" + std::string(400, '9') + "x'\n", false);
    auto [error, message] = Outcome([&] { db.GetUnsignedNumber("n", nullptr); });
    EXPECT_EQ(error, EError::eRuntime);
    EXPECT_EQ(message.size(), 256u);
    EXPECT_EQ(message.rfind("Bad number string: '999", 0), 0u);
}

TEST(ConfigDatabase, SettersChangeOnlyTheMemoryCopy) {
    CTempDir dir;
    WriteFile(dir / "k.cfg", "A=1\nnet !T=5\n");
    CConfigDatabase db(dir / "k.cfg", true);
    db.SetString("A", "2");  // replaces rather than failing as a second definition
    // The name stored in net is !T, yet the dotted name net.T finds it and replaces its value.
    db.SetUnsignedNumber("net.T", 7);
    // Namespaces that did not exist before are created.
    db.SetString("new.space.X", "x");
    EXPECT_EQ(Lookup(db, "A"), "2");
    EXPECT_EQ(Lookup(db, "net.T"), "7");
    EXPECT_EQ(Lookup(db, "new.space.X"), "x");
    EXPECT_EQ(db.Snapshot().Find("net")->Entries().count("!T"), 1u);  // keeps the stored marker
    // The file on disk keeps its original text.
    EXPECT_EQ(korvotest::ReadFile(dir / "k.cfg"), "A=1\nnet !T=5\n");
}

TEST(ConfigDatabase, SubDatabaseHoldsTheMergedPathInItsRoot) {
    CConfigDatabase db("A=1 B=1\nnet !A=2\nnet.sub C=3\nother D=4\n", false);
    // The root of the sub-database holds the merge of root, net and net.sub: A from net's !A, B
    // from the root, C from net.sub, and nothing from other.
    auto sub = db.GetSubDatabase("net.sub");
    EXPECT_EQ(Lookup(*sub, "A"), "2");
    EXPECT_EQ(Lookup(*sub, "B"), "1");
    EXPECT_EQ(Lookup(*sub, "C"), "3");
    EXPECT_EQ(Lookup(*sub, "D"), std::nullopt);
    sub->SetString("B", "9");
    EXPECT_EQ(Lookup(db, "B"), "1");  // an independent copy
}

TEST(ConfigDatabase, UnreadableFileNamesTheFile) {
    CTempDir dir;
    // A missing file, a directory and a 300-character name fail the same way; with the long name
    // the message runs past 256 characters and is cut to that length, as the substr shows.
    for (const std::string& name : {dir / "missing.cfg", dir.Path(), dir / std::string(300, 'n')}) {
        ExpectFailure([&] { CConfigDatabase db(name, true); }, EError::eRuntime,
                      ("Failed to open config file " + name).substr(0, 256));
    }
}
