// The capture outbox: appends, acknowledgements and the replay, in process
// for the rules and through the real program for the command table and the
// frontmost application's identifier.
#include "capture/capture_wal.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "core/files.hpp"
#include "core/text.hpp"
#include "framework/frontmost.hpp"
#include "framework/frontmost/desktop.hpp"
#include "framework/model_backend.hpp"
#include "shell/hooks.hpp"
#include "shell/startup.hpp"
#include "support/headless_session.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using capture_wal::CaptureWalAppendInput;
using testing_support::read_text;
using testing_support::write_text;

// Builds the application on the model backend for each test without starting its event loop; the
// outbox functions need just its handle. The helpers go through the public functions, while log()
// reads the file behind them, so a test can compare what is answered with what is on disk.
struct Wal : testing::Test {
  std::optional<framework::App> app;
  fs::path dir;

  void SetUp() override {
    auto built = shell::build_application(shell::create_context(), std::make_shared<framework::ModelBackend>());
    ASSERT_TRUE(built) << built.error();
    app.emplace(std::move(*built));
    dir = *files::app_data_dir() / "capture-wal";
  }
  framework::AppHandle handle() { return app->handle(); }
  // The fourth input field stays absent here; the program test at the end covers it.
  Result<json::Value> append(std::string body, std::optional<std::string> kind = std::nullopt,
                             std::optional<std::string> company = std::nullopt) {
    return capture_wal::capture_wal_append(handle(), CaptureWalAppendInput{std::move(body), std::move(kind),
                                                                           std::move(company), std::nullopt});
  }
  // A failed read is recorded as a test failure but does not stop the test, since a function that
  // returns a value cannot use ASSERT; the caller then gets a null value.
  json::Value pending() {
    auto p = capture_wal::capture_wal_pending(handle());
    EXPECT_TRUE(p) << p.error();
    return p ? *p : json::Value();
  }
  std::vector<std::string> pending_bodies() {
    std::vector<std::string> out;
    // Kept in a named variable for the whole loop: in a range-for over pending().as_array() the
    // temporary list could be gone before the first element is read.
    const json::Value list = pending();
    for (const auto& r : list.as_array()) out.push_back(r.find("body")->as_string());
    return out;
  }
  // A log that does not exist yet reads as empty.
  std::string log() { return fs::exists(dir / "captures.wal") ? read_text(dir / "captures.wal") : ""; }
};

// Returns the keys in stored order, so the comparisons below check order as well as presence.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.as_object()) out.push_back(m.key);
  return out;
}

TEST_F(Wal, AppendAckAndPending) {
  EXPECT_EQ(pending().dump(), "[]");
  EXPECT_TRUE(fs::is_directory(dir));

  // The surrounding spaces are there to be trimmed: the log must hold "first". The next append
  // does the same with the kind, while its company id keeps its spaces.
  auto a = append(" first ");
  ASSERT_TRUE(a) << a.error();
  auto b = append("second", " text ", "  acme ");
  ASSERT_TRUE(b) << b.error();
  // A version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(a->find("id")->as_string(), uuid)) << a->dump();
  EXPECT_TRUE(std::regex_match(a->find("clientId")->as_string(), uuid));
  EXPECT_EQ(a->find("clientId")->as_string(), b->find("clientId")->as_string());
  // The answer leaves out a company id that was not given, whereas the log line written for the
  // same capture carries it as null.
  EXPECT_EQ(keys_of(*a), (std::vector<std::string>{"id", "clientId", "kind", "body", "createdAtMs"}));
  EXPECT_EQ(keys_of(*b), (std::vector<std::string>{"id", "clientId", "kind", "body", "createdAtMs", "companyId"}));
  EXPECT_EQ(b->find("companyId")->as_string(), "  acme ");

  ASSERT_TRUE(capture_wal::capture_wal_ack(handle(), "  " + a->find("id")->as_string() + "\n"));
  // The remaining record must match the append's own answer byte for byte, so pending and append
  // have to build it alike.
  EXPECT_EQ(pending().dump(), json::arr({*b}).dump());

  // The lines: keys in their fixed order, absent values as null, the ack's
  // id trimmed.
  const std::string written = log();
  // Trimming removes the final newline, which would otherwise add an empty fourth piece.
  auto lines = text::split(text::trim(written), '\n');
  // Two appends and one acknowledgement: an acknowledged capture stays in the log, and its ack
  // line hides it at replay.
  ASSERT_EQ(lines.size(), 3u);
  auto first = *json::parse(lines[0]);
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"op", "id", "client_id", "kind", "body", "created_at_ms",
                                                      "source_bundle_id", "company_id", "user_id"}));
  EXPECT_TRUE(first.find("source_bundle_id")->is_null());
  EXPECT_EQ(first.find("body")->as_string(), "first");
  auto ack = *json::parse(lines[2]);
  EXPECT_EQ(keys_of(ack), (std::vector<std::string>{"op", "id", "acked_at_ms"}));
  EXPECT_EQ(ack.find("id")->as_string(), a->find("id")->as_string());

  // A blank id writes nothing.
  const std::string before = log();
  for (const char* blank : {"", " \t\n"})
    EXPECT_EQ(capture_wal::capture_wal_ack(handle(), blank).error(), "capture id is required");
  EXPECT_EQ(log(), before);
}

TEST_F(Wal, KindsBodiesAndCompanyIds) {
  struct Case {
    std::optional<std::string> kind;
    std::string body;
    std::string answer;  // the stored body, or the error
  };
  const std::string deferred =
      "selected-text and screenshot capture are deferred pending a kAXSelectedTextAttribute sandbox spike";
  const std::string at_limit(65536, 'x');
  // The size limit applies after trimming and counts bytes: 65536 characters with four spaces
  // around them pass, while 65535 characters and one two-byte letter make 65537 and fail. A blank
  // kind means text, and kinds are case-sensitive. The selection and screenshot kinds are
  // recognised but refused with a text of their own.
  const Case cases[] = {
      {std::nullopt, " word ", "word"},
      {"", "a", "a"},
      {"  ", "a", "a"},
      {" text ", "a", "a"},
      {"Text", "a", "unsupported capture kind: Text"},
      {"selected-text", "a", "unsupported capture kind: selected-text"},
      {" selection ", "a", deferred},
      {"screenshot", "a", deferred},
      {"bogus", "   ", "unsupported capture kind: bogus"},  // the kind is judged first
      {std::nullopt, " \t\n ", "capture body is empty"},
      {std::nullopt, "  " + at_limit + "  ", at_limit},
      {std::nullopt, at_limit + "y", "capture body exceeds 65536 bytes (65537)"},
      {std::nullopt, std::string(65535, 'x') + "\u00e9", "capture body exceeds 65536 bytes (65537)"},  // é is 2 bytes
  };
  // One answer column serves both outcomes. A case accepted by mistake still fails, because its
  // stored body is compared with the error text: "Text" would give "a".
  for (const auto& c : cases) {
    auto r = append(c.body, c.kind);
    if (r) {
      EXPECT_EQ(r->find("body")->as_string(), c.answer) << c.kind.value_or("-");
      EXPECT_EQ(r->find("kind")->as_string(), "text");
    } else {
      EXPECT_EQ(r.error(), c.answer) << c.kind.value_or("-");
    }
  }
  // The five are the first four cases and the body of exactly 65536 bytes.
  EXPECT_EQ(pending().size(), 5u);  // refused captures wrote nothing

  auto blank_company = append("b", std::nullopt, "   ");
  ASSERT_TRUE(blank_company);
  // A blank company id counts as absent, though one with content is kept untrimmed.
  EXPECT_EQ(blank_company->find("companyId"), nullptr);
  EXPECT_NE(log().find(R"("company_id":null)"), std::string::npos);
}

TEST_F(Wal, ClientIdStaysAndIsReplacedWhenUnusable) {
  auto first = capture_wal::capture_wal_client_id(handle());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(read_text(dir / "client_id"), *first + "\n");
  EXPECT_EQ(*capture_wal::capture_wal_client_id(handle()), *first);

  // The file is read again on each call, so an edit takes effect at once. Any text that is not
  // blank will do once trimmed; it need not be a UUID.
  write_text(dir / "client_id", "\n  held-id \r\n");
  EXPECT_EQ(*capture_wal::capture_wal_client_id(handle()), "held-id");

  // Empty, blank and not valid UTF-8: each is replaced by a new id, which is also written back so
  // that later calls agree on it.
  for (std::string_view unusable : {std::string_view(""), std::string_view(" \n"), std::string_view("\xff\xfe")}) {
    write_text(dir / "client_id", unusable);
    auto made = capture_wal::capture_wal_client_id(handle());
    ASSERT_TRUE(made);
    // 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(made->size(), 36u);
    EXPECT_EQ(read_text(dir / "client_id"), *made + "\n");
  }
  fs::remove(dir / "client_id");
  EXPECT_EQ(capture_wal::capture_wal_client_id(handle())->size(), 36u);
}

TEST(WalReplay, OnlyWholeEventsCount) {
  // The id and body go in unescaped, so pass plain text without quotes or backslashes.
  auto append_line = [](const std::string& id, const std::string& body) {
    return R"({"op":"append","id":")" + id + R"(","client_id":"c","kind":"text","body":")" + body +
           R"(","created_at_ms":1,"source_bundle_id":null,"company_id":null,"user_id":null})";
  };
  // Lines that must be skipped: blank ones, text that is not JSON, an unknown op, a missing body,
  // a repeated key and a fractional timestamp. Lines that must count: one ending in CR LF, and one
  // with reordered keys, an extra key and no optional fields. The last line breaks off inside its
  // client id and has no newline.
  const std::string log =
      std::string("\n   \n"
                  "not json\n") +
      R"({"op":"delete","id":"a"})" "\n" +
      R"({"op":"append","id":"nobody","client_id":"c","kind":"text","created_at_ms":1})" "\n" +
      R"({"op":"append","op":"append","id":"twice","client_id":"c","kind":"text","body":"t","created_at_ms":1})" "\n" +
      R"({"op":"append","id":"float","client_id":"c","kind":"text","body":"f","created_at_ms":1.5})" "\n" +
      R"({"op":"ack","id":"early","acked_at_ms":1})" "\n" +  // before its append: does not hide it
      append_line("early", "early") + "\r\n" + append_line("dup", "old") + "\n" +
      R"({"extra":true,"body":"reordered","created_at_ms":2,"kind":"text","client_id":"c","id":"r","op":"append"})" "\n" +
      append_line("gone", "gone") + "\n" + R"({"op":"ack","id":"gone","acked_at_ms":3})" "\n" +
      append_line("dup", "new") + "\n" + append_line("cut", "cut").substr(0, 40);
  std::vector<std::string> bodies;
  for (const auto& r : capture_wal::pending_from(log)) bodies.push_back(r.body);
  // The second append of "dup" replaces the first and takes the later place, so "new" comes after
  // "reordered". "gone" was acknowledged after its append and is left out.
  EXPECT_EQ(bodies, (std::vector<std::string>{"early", "reordered", "new"}));
}

// Each append and acknowledgement is on the disk before the command answers:
// the last sync before it covers the whole log, its own line included.
TEST_F(Wal, AppendsAreSyncedBeforeTheyAreAcknowledged) {
  // Must exist before the append, so that its sync is recorded.
  testing_support::DataSyncRecorder recorder;
  auto a = append("synced");
  ASSERT_TRUE(a) << a.error();
  auto syncs = recorder.syncs();
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].path, (dir / "captures.wal").string());
  // The content at the time of the sync equals the finished log, so the sync came after the whole
  // line was written.
  EXPECT_EQ(syncs[0].content, log());
  ASSERT_TRUE(capture_wal::capture_wal_ack(handle(), a->find("id")->as_string()));
  syncs = recorder.syncs();
  // One sync for each command: the acknowledgement adds exactly one.
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs[1].content, log());
  EXPECT_NE(syncs[1].content.find(R"("op":"ack")"), std::string::npos);
}

TEST_F(Wal, AnAppendAfterACutLineStandsOnItsOwnLine) {
  ASSERT_TRUE(append("kept"));
  {
    auto written = log();
    // Leaves the log without a final newline, as a write that stopped halfway would.
    write_text(dir / "captures.wal", written + R"({"op":"append","id":"half)");
  }
  ASSERT_TRUE(append("after the cut"));
  // The append has to end the cut line first. Written straight after it, the new record would join
  // the fragment in one unreadable line and be lost at replay.
  EXPECT_EQ(pending_bodies(), (std::vector<std::string>{"kept", "after the cut"}));

  // A line that is not JSON is skipped, but bytes that are not UTF-8 make the whole read fail.
  write_text(dir / "captures.wal", "\xff\n");
  auto bad = capture_wal::capture_wal_pending(handle());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("read capture wal: ")) << bad.error();
}

// A write cut short (here by the file size limit, as a full disk would) takes
// back what part of the line reached the log, so no torn record stays in it
// for good; the log is then exactly as it was, whole or ending in a cut line,
// and the next append works.
TEST_F(Wal, AFailedAppendLeavesTheLogAsItWas) {
  ASSERT_TRUE(append("kept"));
  // The second round starts from a log that already ends in a cut line, so the rollback must
  // return to the length before the write and not to the last whole line.
  for (bool cut_before : {false, true}) {
    if (cut_before) write_text(dir / "captures.wal", log() + R"({"op":"append","id":"half)");
    const std::string before = log();
    {
      // Leaves room for 24,000 more bytes, less than either record below needs, so each write
      // starts and then fails. The body of 60,000 stays under the 65536 limit, so the error comes
      // from the write and not from the size check. The block ends the limit before the next
      // append.
      testing_support::FileSizeLimit limit(before.size() + 24'000);
      auto failed = append(std::string(60'000, 'x'));
      ASSERT_FALSE(failed);
      EXPECT_TRUE(failed.error().starts_with("write capture wal: ")) << failed.error();
      // Only the id can make an ack line this long. That it gets as far as the write also shows
      // that an ack does not require a known id.
      auto ack = capture_wal::capture_wal_ack(handle(), std::string(30'000, 'i'));
      ASSERT_FALSE(ack);
      EXPECT_TRUE(ack.error().starts_with("write capture wal: ")) << ack.error();
    }
    const std::string after = log();
    EXPECT_EQ(after.size(), before.size()) << cut_before;
    EXPECT_TRUE(after == before) << cut_before;
    ASSERT_TRUE(append("after " + std::to_string(cut_before)));
  }
  EXPECT_EQ(pending_bodies(), (std::vector<std::string>{"kept", "after 0", "after 1"}));
}

TEST(WalProgram, CommandsAndTheFrontmostApplication) {
  testing_support::HeadlessSession program;
  using testing_support::error_of;
  using testing_support::ok_of;
  // Sets which application the program believes is in front; nothing is recorded for captures
  // until the shortcut below.
  ASSERT_EQ(ok_of(program.request(json::obj({{"inject", "desktop"},
                                             {"frontmost", json::obj({{"bundleId", "org.example.Notes"}, {"pid", 4242}})}})))
                .dump(),
            "null");
  ASSERT_EQ(ok_of(program.request(json::obj({{"inject", "shortcut"}, {"accelerator", "CmdOrCtrl+Shift+J"}}))).dump(),
            "null");
  // The shortcut recorded the application in front, and the append takes its source from that
  // record.
  auto with_source = ok_of(program.call("capture_wal_append", json::obj({{"input", json::obj({{"body", "x"}})}})));
  ASSERT_TRUE(with_source.is_object()) << with_source.dump();
  EXPECT_EQ(with_source.find("sourceBundleId")->as_string(), "org.example.Notes");

  (void)program.call("capture_window_hide");
  // Sent after the window was hidden, which gives up the recorded application, so this capture has
  // no source. The array form is read by position as body, kind, company id and user id; nulls
  // hold the places of absent values.
  auto array_form = ok_of(program.call(
      "capture_wal_append", json::obj({{"input", json::arr({"y", nullptr, nullptr, "u1"})}})));
  ASSERT_TRUE(array_form.is_object()) << array_form.dump();
  EXPECT_EQ(array_form.find("sourceBundleId"), nullptr);
  EXPECT_EQ(array_form.find("userId")->as_string(), "u1");
  // Trailing values cannot be left out of the array form: three elements are an error.
  EXPECT_NE(error_of(program.call("capture_wal_append",
                                  json::obj({{"input", json::arr({"y", nullptr, nullptr})}})))
                .find("invalid length 3"),
            std::string::npos);

  auto pending = ok_of(program.call("capture_wal_pending"));
  // Two, because the call with three elements wrote nothing.
  ASSERT_EQ(pending.size(), 2u) << pending.dump();
  ASSERT_EQ(ok_of(program.call("capture_wal_ack", json::obj({{"id", with_source.find("id")->as_string()}}))).dump(),
            "null");
  EXPECT_EQ(ok_of(program.call("capture_wal_pending")).size(), 1u);
  EXPECT_EQ(ok_of(program.call("capture_wal_client_id")).as_string(), with_source.find("clientId")->as_string());
  EXPECT_EQ(program.finish(), 0) << program.stderr_text();
}

}  // namespace
