// The stand-in embedder's contract that the host relies on: one response per call, channels that
// outlive their engine, ownership of values, and the Dart-side socket's value forms.
#include <flutter_linux/flutter_linux.h>
#include <flutter_standin/testing.h>
#include <gtest/gtest.h>

#include "host_harness.h"
#include "log_capture.h"

namespace {

using corvel_test::DartDriver;
using corvel_test::LogCapture;
using corvel_test::TempDir;
using flutter_standin::CallFromDart;
using flutter_standin::DartCallRecorder;

FlMethodChannel* NewChannel(FlEngine* engine, const char* name) {
  g_autoptr(FlStandardMethodCodec) codec = fl_standard_method_codec_new();
  return fl_method_channel_new(fl_engine_get_binary_messenger(engine), name,
                               FL_METHOD_CODEC(codec));
}

// Answers every call with its own arguments.
void EchoHandler(FlMethodChannel*, FlMethodCall* call, gpointer) {
  g_autoptr(FlMethodResponse) response =
      FL_METHOD_RESPONSE(fl_method_success_response_new(fl_method_call_get_args(call)));
  fl_method_call_respond(call, response, nullptr);
}

// The handler answers the same call twice. Each result goes into `outcome`, which lives on the
// test's stack for the whole synchronous `CallFromDart`.
TEST(FlutterStandinTest, SecondResponseToOneCallIsRefused) {
  g_autoptr(FlEngine) engine = flutter_standin::NewTestEngine();
  g_autoptr(FlMethodChannel) channel = NewChannel(engine, "test/twice");
  struct Outcome {
    gboolean first = FALSE;
    // This starts as TRUE, the opposite of what is expected, so the check below passes only if the
    // second respond really ran and returned FALSE.
    gboolean second = TRUE;
    GError* second_error = nullptr;
  } outcome;
  fl_method_channel_set_method_call_handler(
      channel,
      [](FlMethodChannel*, FlMethodCall* call, gpointer data) {
        auto* outcome = static_cast<Outcome*>(data);
        g_autoptr(FlMethodResponse) first =
            FL_METHOD_RESPONSE(fl_method_success_response_new(nullptr));
        g_autoptr(FlMethodResponse) second =
            FL_METHOD_RESPONSE(fl_method_not_implemented_response_new());
        // Order matters: the first response is the one the caller receives. The second must be
        // refused with its GError set.
        outcome->first = fl_method_call_respond(call, first, nullptr);
        outcome->second = fl_method_call_respond(call, second, &outcome->second_error);
      },
      &outcome, nullptr);
  g_autoptr(FlMethodResponse) response =
      CallFromDart(fl_engine_get_binary_messenger(engine), "test/twice", "m", nullptr);
  // This takes ownership of the error set by the refused respond, so it is freed even when an
  // expectation fails.
  g_autoptr(GError) second_error = outcome.second_error;
  EXPECT_TRUE(outcome.first);
  EXPECT_FALSE(outcome.second);
  EXPECT_NE(second_error, nullptr);
  // The caller got the first response, not the refused one.
  EXPECT_TRUE(FL_IS_METHOD_SUCCESS_RESPONSE(response));
}

// A call that a handler drops without answering leaves the Dart side waiting for ever; the
// embedder reports it once the call is released, and only then.
TEST(FlutterStandinTest, CallReleasedWithoutResponseIsReported) {
  // Each case pairs a handler with whether the embedder should log a report about a call released
  // without a response.
  struct Case {
    const char* label;
    FlMethodChannelMethodCallHandler handler;
    bool reported;
  };
  const Case cases[] = {
      {.label = "answered", .handler = EchoHandler, .reported = false},
      {.label = "dropped",
       .handler = [](FlMethodChannel*, FlMethodCall*, gpointer) {},
       .reported = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    g_autoptr(FlEngine) engine = flutter_standin::NewTestEngine();
    g_autoptr(FlMethodChannel) channel = NewChannel(engine, "test/answer");
    fl_method_channel_set_method_call_handler(channel, c.handler, nullptr, nullptr);
    // The capture starts before the call, across every log domain, so the report logged when the
    // dropped call is released is caught. The answered case must log nothing.
    LogCapture log(G_LOG_LEVEL_MASK, LogCapture::Scope::kAllDomains);
    // The dropped call never gets a response; a short wait for it is enough.
    g_autoptr(FlMethodResponse) response =
        CallFromDart(fl_engine_get_binary_messenger(engine), "test/answer", "quiet", nullptr,
                     flutter_standin::ReplyLink::kOpen, c.reported ? 50 : 5000);
    // A null response means the call was never answered. This holds exactly in the dropped case,
    // where the wait is cut to 50 ms.
    EXPECT_EQ(response == nullptr, c.reported);
    if (!c.reported) {
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    // The report is exactly one critical line, and it names the method in quotes.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, G_LOG_LEVEL_CRITICAL);
    EXPECT_NE(log.lines()[0].message.find("\"quiet\""), std::string::npos)
        << log.lines()[0].message;
  }
}

TEST(FlutterStandinTest, CallOnChannelWithoutHandlerIsNotImplemented) {
  g_autoptr(FlEngine) engine = flutter_standin::NewTestEngine();
  g_autoptr(FlMethodChannel) channel = NewChannel(engine, "test/silent");
  // These are one channel that exists but has no handler and one name with no channel at all. Both
  // must come back as not implemented rather than unanswered.
  for (const char* name : {"test/silent", "test/absent"}) {
    SCOPED_TRACE(name);
    g_autoptr(FlMethodResponse) response =
        CallFromDart(fl_engine_get_binary_messenger(engine), name, "m", nullptr);
    EXPECT_TRUE(FL_IS_METHOD_NOT_IMPLEMENTED_RESPONSE(response));
  }
}

TEST(FlutterStandinTest, ChannelOutlivesItsEngineAndDropsLaterCalls) {
  // The engine is a raw pointer, not g_autoptr, because the test drops it itself below and then
  // checks that it was finalized.
  FlEngine* engine = flutter_standin::NewTestEngine();
  g_autoptr(FlMethodChannel) channel = NewChannel(engine, "test/late");
  // The test keeps its own reference to the messenger, so that object survives the engine's
  // finalization while the channel is still in use.
  g_autoptr(FlBinaryMessenger) messenger =
      FL_BINARY_MESSENGER(g_object_ref(fl_engine_get_binary_messenger(engine)));
  // When the engine is finalized, GObject sets `engine` to nullptr, which the check after the
  // block relies on.
  g_object_add_weak_pointer(G_OBJECT(engine), reinterpret_cast<gpointer*>(&engine));
  {
    DartCallRecorder recorder(engine);
    // This proves the channel still delivers calls to the Dart side while its engine is alive.
    fl_method_channel_invoke_method(channel, "before", nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(recorder.calls().size(), 1u);
    g_object_unref(engine);
  }
  EXPECT_EQ(engine, nullptr) << "the channel must not keep the engine alive";
  g_autoptr(FlValue) args = fl_value_new_string("after");
  // With the engine gone, this call must be dropped. The test passes as long as it returns without
  // crashing.
  fl_method_channel_invoke_method(channel, "after", args, nullptr, nullptr, nullptr);
  g_clear_object(&channel);  // Released after the engine, as the host does in dispose.
}

TEST(FlutterStandinTest, SuccessResponseHoldsItsOwnReference) {
  FlValue* value = fl_value_new_list();
  fl_value_append_take(value, fl_value_new_string("kept"));
  // The response takes its own reference to `value`. After the unref below, the list is still
  // readable through the response, and its one string is intact.
  g_autoptr(FlMethodSuccessResponse) response = fl_method_success_response_new(value);
  fl_value_unref(value);
  FlValue* result = fl_method_success_response_get_result(response);
  ASSERT_EQ(fl_value_get_length(result), 1u);
  EXPECT_STREQ(fl_value_get_string(fl_value_get_list_value(result, 0)), "kept");
}

TEST(FlutterStandinTest, RecorderSeesCallsToDartWithTheirArguments) {
  g_autoptr(FlEngine) engine = flutter_standin::NewTestEngine();
  g_autoptr(FlMethodChannel) channel = NewChannel(engine, "test/out");
  DartCallRecorder recorder(engine);
  // A map argument shows the recorder keeps the whole value. `fl_value_equal` compares it deeply
  // with what was sent.
  g_autoptr(FlValue) args = fl_value_new_map();
  fl_value_set_string_take(args, "down", fl_value_new_bool(true));
  fl_method_channel_invoke_method(channel, "keyEvent", args, nullptr, nullptr, nullptr);
  ASSERT_EQ(recorder.calls().size(), 1u);
  EXPECT_EQ(recorder.calls()[0].channel, "test/out");
  EXPECT_EQ(recorder.calls()[0].method, "keyEvent");
  ASSERT_NE(recorder.calls()[0].args, nullptr);
  EXPECT_TRUE(fl_value_equal(recorder.calls()[0].args.get(), args));
}

// Values crossing the Dart-side socket keep their type: ints stay ints, 30.0 stays a float.
TEST(FlutterStandinTest, SocketCarriesValuesBothWays) {
  TempDir dir;
  DartDriver driver;
  g_autoptr(GError) error = nullptr;
  std::string socket_path = dir.Child("dart.sock");
  // The driver listens on a socket in a temporary folder. The environment variable tells the
  // engine where to connect.
  ASSERT_TRUE(driver.Listen(socket_path, &error)) << error->message;
  g_setenv("FLUTTER_STANDIN_DART_SOCKET", socket_path.c_str(), TRUE);
  g_autoptr(FlDartProject) project = fl_dart_project_new();
  // The argument array is null-terminated. The cast is needed only because the API takes `char**`.
  const char* arguments[] = {"--flag", "value", nullptr};
  fl_dart_project_set_dart_entrypoint_arguments(project, const_cast<char**>(arguments));
  g_autoptr(FlEngine) engine = fl_engine_new_headless(project);
  ASSERT_TRUE(fl_engine_start(engine, &error)) << error->message;
  // The variable is set only around `fl_engine_start`, so it does not leak into later tests in the
  // same process.
  g_unsetenv("FLUTTER_STANDIN_DART_SOCKET");
  g_autoptr(FlMethodChannel) channel = NewChannel(engine, "test/echo");
  fl_method_channel_set_method_call_handler(channel, EchoHandler, nullptr, nullptr);

  // Once connected, the engine reports its entrypoint arguments in a "started" event. This checks
  // that they arrive unchanged.
  JsonObject* started = driver.WaitForEvent("started");
  EXPECT_EQ(corvel_test::StringListMember(started, "args"),
            (std::vector<std::string>{"--flag", "value"}));

  // The echo handler sends these arguments back. Ints stay ints and `30.0` stays a float. `1e3`
  // comes back as `1000.0`, a float in plain notation.
  const std::string args =
      R"({"i":30,"f":30.0,"e":1e3,"b":true,"s":"x","n":null,"l":[1,"a",[]],"m":{"k":{}}})";
  JsonObject* result = driver.CallAndWait("test/echo", "echo", args);
  ASSERT_NE(result, nullptr);
  g_autofree gchar* echoed = json_to_string(json_object_get_member(result, "success"), FALSE);
  EXPECT_STREQ(
      echoed,
      R"({"i":30,"f":30.0,"e":1000.0,"b":true,"s":"x","n":null,"l":[1,"a",[]],"m":{"k":{}}})");

  // A call to a channel with no handler is answered with a `not_implemented` member, not with
  // silence.
  JsonObject* absent = driver.CallAndWait("test/none", "m");
  ASSERT_NE(absent, nullptr);
  EXPECT_TRUE(json_object_get_boolean_member_with_default(absent, "not_implemented", FALSE));

  // This covers the other direction: a native invoke shows up at the driver as a "call" event
  // carrying channel, method and the float argument.
  g_autoptr(FlValue) out = fl_value_new_float(2.5);
  fl_method_channel_invoke_method(channel, "pushed", out, nullptr, nullptr, nullptr);
  JsonObject* call = driver.WaitForEvent("call");
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(corvel_test::StringMember(call, "channel"), "test/echo");
  EXPECT_EQ(corvel_test::StringMember(call, "method"), "pushed");
  EXPECT_DOUBLE_EQ(json_object_get_double_member(call, "args"), 2.5);
}

}  // namespace
