// The web view layer against fakes of the web view (fakes.h): what it serves, which scripts it
// adds before the first navigation, which calls it answers and how, downloads, navigations, and
// that every reference it took is given back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "command_json.h"
#include "fakes.h"
#include "serving.h"
#include "text.h"
#include "web_view_internal.h"

namespace tavo::generated {
// Drives the real web view layer through its public calls and through events raised on the fakes,
// then checks what the fakes recorded. Creation runs in steps that the fixture holds apart:
// create, completeEnvironment, completeController, and completeScripts on the view, after which
// the layer navigates; start runs them all. Page messages go in through call, commands the layer
// lets through land in calls, and a test answers them through the stored reply, which shows up in
// the view's posted messages. TearDown lets go of everything and expects no fake to be left.
extern const EmbeddedFile kPageFiles[];
extern const std::size_t kPageFilesCount;
}  // namespace tavo::generated

namespace tavo::win {
namespace {

using namespace fakes;
namespace fs = std::filesystem;

EmbeddedFiles pageFiles() { return {generated::kPageFiles, generated::kPageFilesCount}; }

// The first line of the policy file without its line ending. A file with no line break is taken
// whole, since substr accepts npos, and a missing file gives an empty string.
std::string pagePolicy() {
  auto text = pageFiles().read("content-security-policy.txt");
  return text ? text->substr(0, text->find_first_of("\r\n")) : std::string();
}

// Grants three commands to one window at one origin. It has static storage because the options
// keep a pointer to it. Tests of refused commands use names outside this list.
const PermissionSet kGrant{"main", kPageOrigin, {"getDownloadsFolder", "joinPath", "writeTextToFile"}};

// A command that the layer let through. Keeping the reply keeps the question open; destroying it
// unanswered makes the layer send an error to the page.
struct Call {
  std::string command;
  CommandValue args;
  Reply reply;
};

class WebViewTest : public testing::Test {
 protected:
  void TearDown() override {
    // Open replies go first, while the web view still exists, because dropping one makes the layer
    // answer it. The fakes follow after the layer, so that what remains can only be a reference it
    // failed to release.
    calls.clear();
    webView.reset();
    // Handlers not completed hold references too, and would keep their objects alive past the
    // check below.
    environmentPending.reset();
    view.reset();
    // The controller holds a reference to the view, so the view's fake ends here and not with the
    // line before.
    controller.reset();
    environment.reset();
    // Every fake is gone: the web view layer gave back each reference it took.
    EXPECT_EQ(fakesAlive(), 0);
    fakesAlive() = 0;  // a leak is this test's failure, not the next one's
    if (!downloadFolder.empty()) {
      std::error_code ignored;  // a leftover temporary folder harms nothing
      fs::remove_all(downloadFolder, ignored);
    }
  }

  // The callbacks capture the fixture, so the web view has to be gone before it; TearDown sees to
  // that. No window label is set here, so the default one is what the grant is tested with.
  WebViewOptions options() {
    WebViewOptions out;
    out.profileFolder = L"C:\\users\\tavo\\AppData\\Local\\com.tavo.app\\EBWebView";
    out.page = pageFiles();
    out.startupScript = "window.__startup__ = 1";
    out.permissions = &kGrant;
    // Read when the layer asks, not when the options are made, so the folder may be created before
    // or after this call.
    out.downloadsFolder = [this] { return downloadFolder.wstring(); };
    // Records the command without answering, which leaves the time, order and kind of the answer
    // to each test.
    out.run = [this](const std::string& command, const CommandValue& args, Reply reply) {
      calls.push_back({command, args, std::move(reply)});
    };
    out.onReady = [this] { ++ready; };
    out.onFailed = [this](const std::string& message) { failures.push_back(message); };
    return out;
  }

  void create(WebViewOptions withOptions) {
    // Any earlier web view is destroyed when the new one is assigned, after the new one has been
    // created. The function passed last takes the place of the loader's: it notes the profile and
    // parks the handler.
    webView = createWebView(
        nullptr, std::move(withOptions),
        [this](const std::wstring& profile,
               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) -> HRESULT {
          profileSeen = profile;
          environmentPending.hold(done);
          return S_OK;
        });
  }
  // A failed result comes with a null environment, as the real callback has it.
  void completeEnvironment(HRESULT result = S_OK) {
    environmentPending.complete(
        result, SUCCEEDED(result) ? static_cast<ICoreWebView2Environment*>(environment.get())
                                  : nullptr);
  }
  void completeController(HRESULT result = S_OK) {
    environment->controllersPending.complete(
        result,
        SUCCEEDED(result) ? static_cast<ICoreWebView2Controller*>(controller.get()) : nullptr);
  }
  // The asserts end just this helper, not the test that called it, so a failed start is followed
  // by the failures of the test's own checks.
  void start(WebViewOptions withOptions) {
    create(std::move(withOptions));
    completeEnvironment();
    completeController();
    view->completeScripts();
    ASSERT_EQ(ready, 1);
    ASSERT_TRUE(failures.empty()) << failures.front();
  }
  void start() { start(options()); }

  // Expects S_OK even for requests the layer does not answer: leaving a request alone is no error.
  // The event arguments are returned so that the test can look at the answer.
  ComPtr<FakeResourceArgs> request(const std::wstring& uri) {
    auto args = ComPtr<FakeResourceArgs>::adopt(new FakeResourceArgs(uri));
    EXPECT_EQ(view->WebResourceRequested.raise(static_cast<ICoreWebView2*>(view.get()),
                                               static_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args.get())),
              S_OK);
    return args;
  }
  // The source is what the web view would report as the sender's address, so a test can speak for
  // any document. A null text makes a message that is not a string.
  void message(const std::wstring& source, const wchar_t* text) {
    auto args = ComPtr<FakeMessageArgs>::adopt(new FakeMessageArgs(source, text));
    EXPECT_EQ(view->WebMessageReceived.raise(static_cast<ICoreWebView2*>(view.get()),
                                             static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args.get())),
              S_OK);
  }
  // Builds the text the page's bridge would send: id 1 and command "x" give
  // {"id":1,"command":"x","args":null}. The command is quoted here, but args is inserted as it
  // stands and has to be valid JSON.
  void call(const std::wstring& source, long long id, const std::string& command,
            const std::string& args = "null") {
    std::string text = "{\"id\":" + std::to_string(id) + ",\"command\":" + jsonString(command) +
                       ",\"args\":" + args + "}";
    message(source, widen(text).c_str());
  }
  // The replies posted to the page so far, parsed.
  std::vector<CommandValue> replies() const {
    std::vector<CommandValue> out;
    for (const auto& json : view->posted) {
      auto value = parseCommandJson(narrow(json));
      EXPECT_TRUE(value) << narrow(json);
      if (value) out.push_back(*value);
    }
    return out;
  }
  // Content loading is the layer's sign that a new document has taken the place of the old one.
  void newDocument() {
    auto args = ComPtr<FakeContentLoadingArgs>::adopt(new FakeContentLoadingArgs());
    view->ContentLoading.raise(static_cast<ICoreWebView2*>(view.get()),
                               static_cast<ICoreWebView2ContentLoadingEventArgs*>(args.get()));
  }
  // The event is a parameter because the top document and its frames have separate ones. The
  // result is what the handler left behind, FALSE if it did nothing.
  BOOL navigationCancelled(Event<ICoreWebView2NavigationStartingEventHandler>& event,
                           const std::wstring& uri) {
    auto args = ComPtr<FakeNavigationArgs>::adopt(new FakeNavigationArgs(uri));
    event.raise(static_cast<ICoreWebView2*>(view.get()),
                static_cast<ICoreWebView2NavigationStartingEventArgs*>(args.get()));
    return args->cancelled;
  }
  // Process id and tick count go into the name so that test programs running side by side do not
  // share a folder. Setting downloadFolder is also what makes TearDown delete it.
  fs::path makeDownloadFolder() {
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    downloadFolder = fs::path(temp) / ("tavo-webview-test-" + std::to_string(GetCurrentProcessId()) +
                                       "-" + std::to_string(GetTickCount64()));
    fs::create_directories(downloadFolder);
    return downloadFolder;
  }
  ComPtr<FakeDownloadArgs> download(const std::wstring& url, const std::wstring& proposed) {
    auto args = ComPtr<FakeDownloadArgs>::adopt(new FakeDownloadArgs(url, proposed));
    view->DownloadStarting.raise(static_cast<ICoreWebView2*>(view.get()),
                                 static_cast<ICoreWebView2DownloadStartingEventArgs*>(args.get()));
    return args;
  }

  ComPtr<FakeEnvironment> environment = ComPtr<FakeEnvironment>::adopt(new FakeEnvironment());
  ComPtr<FakeWebView> view = ComPtr<FakeWebView>::adopt(new FakeWebView());
  // Has to be declared after view: members are initialized in the order of declaration, and this
  // initializer copies the view's pointer.
  ComPtr<FakeController> controller = ComPtr<FakeController>::adopt(new FakeController(view));
  Pending<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> environmentPending;
  std::unique_ptr<WebView> webView;
  std::wstring profileSeen;
  std::vector<Call> calls;
  // A count, not a flag, so that a second call of onReady would show.
  int ready = 0;
  std::vector<std::string> failures;
  fs::path downloadFolder;
};

TEST_F(WebViewTest, EveryEmbeddedFileIsServedWithItsTypeAndDocumentsWithThePolicy) {
  start();
  EmbeddedFiles files = pageFiles();
  // Without a lower bound an empty table would pass, as the loop would check nothing.
  ASSERT_GT(files.size(), 3u);
  ASSERT_FALSE(pagePolicy().empty());
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string key = files.at(i).key;
    auto args = request(widen(std::string(kPageOrigin) + "/" + key));
    FakeResponse* response = args->answer();
    ASSERT_TRUE(response) << key;
    EXPECT_EQ(response->status, 200) << key;
    EXPECT_EQ(response->body(), files.read(key).value()) << key;
    int types = 0;
    EXPECT_EQ(narrow(response->header(L"Content-Type", &types)), contentTypeFor(key)) << key;
    EXPECT_EQ(types, 1) << key;
    int policies = 0;
    std::wstring policy = response->header(L"Content-Security-Policy", &policies);
    // Compared by prefix, since a charset may follow the type.
    bool document = contentTypeFor(key).rfind("text/html", 0) == 0;
    // The policy header is expected exactly once on documents and not at all on other files. The
    // count catches a header sent twice, which the value alone would hide.
    EXPECT_EQ(policies, document ? 1 : 0) << key;
    if (document) {
      EXPECT_EQ(narrow(policy), pagePolicy()) << key;
    }
    EXPECT_EQ(response->header(L"Cache-Control"), L"no-cache") << key;
  }
}

TEST_F(WebViewTest, AnyPathOutsideTheTableYieldsThePage) {
  start();
  const std::string page = pageFiles().read("index.html").value();
  // No path, a query with a fragment, unknown names, a host in capitals and escaped dots: each
  // belongs to our origin but names no embedded file, so the page itself answers, with status 200
  // and its policy.
  for (const wchar_t* uri :
       {L"https://tavo.localhost", L"https://tavo.localhost/", L"https://tavo.localhost/?x=1#top",
        L"https://tavo.localhost/settings/account", L"https://tavo.localhost/index",
        L"https://TAVO.localhost/missing.js", L"https://tavo.localhost/%2e%2e/%2e%2e/secret"}) {
    auto args = request(uri);
    ASSERT_TRUE(args->answer()) << narrow(uri);
    EXPECT_EQ(args->answer()->status, 200) << narrow(uri);
    EXPECT_EQ(args->answer()->body(), page) << narrow(uri);
    EXPECT_EQ(narrow(args->answer()->header(L"Content-Security-Policy")), pagePolicy());
  }
  // Escapes and queries still find the file they name.
  auto icon = request(L"https://tavo.localhost/icon%2Esvg?v=2");
  ASSERT_TRUE(icon->answer());
  EXPECT_EQ(icon->answer()->body(), pageFiles().read("icon.svg").value());
  // Requests to any other origin are not answered from the table.
  for (const wchar_t* uri : {L"http://tavo.localhost/", L"https://tavo.localhost:8443/",
                             L"https://example.com/index.html", L"https://tavo.localhost.example.com/"}) {
    EXPECT_FALSE(request(uri)->answer()) << narrow(uri);
  }
}

TEST_F(WebViewTest, ScriptsAndHandlersAreInPlaceBeforeTheFirstNavigation) {
  WebViewOptions withPageScript = options();
  // The optional third script; the other tests of creation run with two.
  withPageScript.pageScript = "window.__TAVO_SYNC_URL__ = 'https://sync.example/api'";
  create(std::move(withPageScript));
  EXPECT_EQ(profileSeen, L"C:\\users\\tavo\\AppData\\Local\\com.tavo.app\\EBWebView");
  completeEnvironment();
  completeController();

  // Checks the order as well: start-up script, bridge, page script. The page may rely on the
  // bridge, so none of them may be missing when it loads.
  ASSERT_EQ(view->scripts.size(), 3u);
  EXPECT_NE(view->scripts[0].text.find(L"window.__startup__ = 1"), std::wstring::npos);
  EXPECT_NE(view->scripts[0].text.find(L"window.top === window"), std::wstring::npos);
  // The second script is the bridge that gives the page its way to the host.
  EXPECT_NE(view->scripts[1].text.find(L"__TAVO_HOST__"), std::wstring::npos);
  EXPECT_NE(view->scripts[1].text.find(L"chrome.webview"), std::wstring::npos);
  EXPECT_NE(view->scripts[2].text.find(L"__TAVO_SYNC_URL__"), std::wstring::npos);
  EXPECT_NE(view->scripts[2].text.find(L"'https://tavo.localhost'"), std::wstring::npos);
  // Nothing is loaded while a script's addition is still on its way.
  EXPECT_TRUE(view->navigations.empty());
  EXPECT_EQ(ready, 0);
  view->completeScripts();

  ASSERT_EQ(view->navigations.size(), 1u);
  const auto& first = view->navigations.front();
  EXPECT_EQ(first.url, L"https://tavo.localhost/");
  // Taken when Navigate was called, so these numbers prove that scripts, filter and handlers came
  // before the first load, not merely that they exist by now.
  EXPECT_EQ(first.scriptsCompleted, 3u);
  EXPECT_EQ(first.filters, 1u);
  // The fake offers nine events; the one left out is FrameCreated, checked below.
  EXPECT_EQ(first.watchedEvents, 8u);  // requests, messages, two navigations, windows, ...
  ASSERT_EQ(view->filters.size(), 1u);
  EXPECT_EQ(view->filters[0].uri, L"https://tavo.localhost/*");
  EXPECT_EQ(view->filters[0].context, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  // Workers' requests too: none of them may reach whatever listens on loopback port 443.
  EXPECT_EQ(view->filters[0].sources, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
  EXPECT_EQ(ready, 1);
  // Frames get no channel of their own: no frame is ever subscribed to.
  EXPECT_EQ(view->FrameCreated.added(), 0);
}

TEST_F(WebViewTest, AnOlderRuntimeStillServesThePage) {
  // The controller is replaced along with the view, because it hands out the view it was built
  // with.
  view = ComPtr<FakeWebView>::adopt(new FakeWebView(false));
  controller = ComPtr<FakeController>::adopt(new FakeController(view));
  start();
  // The request sources are not checked here, since the older call has no argument for them.
  ASSERT_EQ(view->filters.size(), 1u);
  EXPECT_EQ(view->filters[0].uri, L"https://tavo.localhost/*");
  EXPECT_EQ(view->filters[0].context, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  ASSERT_TRUE(request(L"https://tavo.localhost/")->answer());
}

TEST_F(WebViewTest, TheSettingsAndTheControllerAreSetUp) {
  create(options());
  RECT bounds{0, 0, 1120, 780};
  // Neither call has a controller to act on yet. Both must be remembered, and the focus is
  // expected to be passed on exactly once.
  webView->resize(bounds);   // before the controller exists: applied when it does
  webView->focus();
  completeEnvironment();
  completeController();
  view->completeScripts();
  const auto& values = view->settings->values;
  const std::pair<const char*, BOOL> expected[] = {
      {"AreDevToolsEnabled", FALSE},       {"IsZoomControlEnabled", FALSE},
      {"IsPinchZoomEnabled", FALSE},       {"AreBrowserAcceleratorKeysEnabled", TRUE},
      {"IsStatusBarEnabled", FALSE},       {"AreHostObjectsAllowed", FALSE},
      {"IsWebMessageEnabled", TRUE},       {"IsSwipeNavigationEnabled", FALSE},
      {"AreDefaultContextMenusEnabled", TRUE},
  };
  for (const auto& [name, value] : expected) {
    // A missing entry means that the layer relied on the web view's default; the test wants each
    // of these set explicitly.
    ASSERT_TRUE(values.count(name)) << name;
    EXPECT_EQ(values.at(name), value) << name;
  }
  // The fake starts at -1, so these values can only come from the resize before creation.
  EXPECT_EQ(controller->bounds.right, 1120);
  EXPECT_EQ(controller->bounds.bottom, 780);
  EXPECT_EQ(controller->visible, TRUE);
  EXPECT_EQ(controller->focused, 1);
  // The background is opaque, with red FF, green FC and blue F7.
  EXPECT_EQ(controller->background.R, 0xFF);
  EXPECT_EQ(controller->background.G, 0xFC);
  EXPECT_EQ(controller->background.B, 0xF7);
  EXPECT_EQ(controller->background.A, 0xFF);
  webView->setVisible(false);
  EXPECT_EQ(controller->visible, FALSE);
}

TEST_F(WebViewTest, CallsFromAnythingButOurTopDocumentAreRefusedNamingTheCommand) {
  start();
  // Message sources that are not the top document of our origin: other origins, look-alikes,
  // documents a frame or a script can make (about:, data:, blob:).
  const wchar_t* sources[] = {
      L"https://evil.example/",
      L"http://tavo.localhost/",
      L"https://tavo.localhost:8443/",
      L"https://tavo.localhost.evil.example/",
      L"https://evil.example/?https://tavo.localhost/",
      L"https://tavo.localhost@evil.example/",
      L"about:srcdoc",
      L"about:blank",
      L"data:text/html,<script>1</script>",
      L"blob:https://tavo.localhost/5f1c",
      L"",
  };
  long long id = 1;
  // The command is one the grant contains, so the refusal can only come from the source. The ids
  // run from 1 and match the positions in the list plus one.
  for (const wchar_t* source : sources) call(source, id++, "getDownloadsFolder");
  EXPECT_TRUE(calls.empty());
  auto answers = replies();
  // A refused call still gets an answer with its id, so a caller does not wait forever.
  ASSERT_EQ(answers.size(), std::size(sources));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(hostCallId(answers[i]), static_cast<long long>(i + 1));
    EXPECT_FALSE(answers[i].member("ok").boolean) << narrow(sources[i]);
    EXPECT_EQ(answers[i].member("error").text, "不允许的命令：getDownloadsFolder")
        << narrow(sources[i]);
  }

  // Our document, but a command outside the grant.
  call(L"https://tavo.localhost/", 99, "readTextFile", R"({"path":"C:\\secret.txt"})");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(replies().back().member("error").text, "不允许的命令：readTextFile");
}

TEST_F(WebViewTest, OnlyTheGrantedWindowHoldsTheGrant) {
  WebViewOptions other = options();
  // The grant is for "main", so the same page in a window with another label gets nothing.
  other.windowLabel = "settings";
  start(std::move(other));
  call(L"https://tavo.localhost/", 1, "getDownloadsFolder");
  EXPECT_TRUE(calls.empty());
  ASSERT_EQ(replies().size(), 1u);
  EXPECT_EQ(replies()[0].member("error").text, "不允许的命令：getDownloadsFolder");
}

TEST_F(WebViewTest, ACallIsDispatchedAndAnsweredWithItsId) {
  start();
  // A query and a fragment do not change whose document it is.
  call(L"https://tavo.localhost/index.html?x#y", 41, "joinPath",
       R"({"segments":["C:\\Users\\a","Downloads","b.json"]})");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].command, "joinPath");
  auto segments = ArgumentOf<std::vector<std::string>>::read(calls[0].args.member("segments"));
  ASSERT_TRUE(segments);
  EXPECT_EQ(*segments, (std::vector<std::string>{"C:\\Users\\a", "Downloads", "b.json"}));
  EXPECT_TRUE(view->posted.empty());  // answered when the handler says so, not before

  call(L"https://tavo.localhost/", 42, "getDownloadsFolder");
  ASSERT_EQ(calls.size(), 2u);
  // Answers in another order than the calls: each goes to its own id.
  calls[1].reply->resolveText("C:\\Users\\a\\Downloads");
  calls[0].reply->fail("参数无效：joinPath");
  // The first answer settles the call. The count of two replies below shows that this one was not
  // posted.
  calls[0].reply->resolveText("a second answer is dropped");
  auto answers = replies();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(hostCallId(answers[0]), 42);
  EXPECT_TRUE(answers[0].member("ok").boolean);
  EXPECT_EQ(answers[0].member("value").text, "C:\\Users\\a\\Downloads");
  EXPECT_EQ(hostCallId(answers[1]), 41);
  EXPECT_FALSE(answers[1].member("ok").boolean);
  EXPECT_EQ(answers[1].member("error").text, "参数无效：joinPath");

  call(L"https://tavo.localhost/", 43, "writeTextToFile", R"({"path":"x","contents":"y"})");
  // A command without a result is answered with an explicit null, so that the page can tell that
  // it finished.
  calls[2].reply->resolveNull();
  ASSERT_EQ(replies().size(), 3u);
  EXPECT_EQ(replies()[2].member("value").kind, CommandValue::Kind::null);

  // A handler that drops its reply unanswered: the page still hears of it.
  call(L"https://tavo.localhost/", 44, "getDownloadsFolder");
  // Destroys the record and with it the reply, which was not used. The layer then answers by
  // itself, with an error naming the command.
  calls.pop_back();
  ASSERT_EQ(replies().size(), 4u);
  EXPECT_EQ(hostCallId(replies()[3]), 44);
  EXPECT_FALSE(replies()[3].member("ok").boolean);
  EXPECT_NE(replies()[3].member("error").text.find("getDownloadsFolder"), std::string::npos);
}

TEST_F(WebViewTest, WhatTheBridgeDidNotSendIsNotAnswered) {
  start();
  // Not JSON, not an object, no id, an id that is text, an id of zero, and a fractional id. None
  // gives a positive whole number to answer to, so there is silence where a refused call would get
  // an error.
  const wchar_t* texts[] = {
      L"not json", L"[1,2]", L"{\"command\":\"getDownloadsFolder\"}",
      L"{\"id\":\"1\",\"command\":\"getDownloadsFolder\"}", L"{\"id\":0,\"command\":\"x\"}",
      L"{\"id\":1.5,\"command\":\"x\"}"};
  for (const wchar_t* text : texts) message(L"https://tavo.localhost/", text);
  message(L"https://tavo.localhost/", nullptr);  // an object, not the bridge's text
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(view->posted.empty());
}

TEST_F(WebViewTest, AnAnswerGoesOnlyToTheDocumentThatAsked) {
  start();
  call(L"https://tavo.localhost/", 1, "getDownloadsFolder");
  newDocument();  // a reload: the caller is gone and ids start again in the new document
  // Uses the same id again on purpose: the id alone cannot tell the two documents apart, so the
  // reply has to remember which one it belongs to.
  call(L"https://tavo.localhost/", 1, "getDownloadsFolder");
  ASSERT_EQ(calls.size(), 2u);
  calls[0].reply->resolveText("for the old document");
  // Posting this one would have settled the new document's call number 1 with the old document's
  // answer.
  EXPECT_TRUE(view->posted.empty());
  calls[1].reply->resolveText("for the new one");
  ASSERT_EQ(replies().size(), 1u);
  EXPECT_EQ(replies()[0].member("value").text, "for the new one");

  // After close the answer is dropped, without touching the closed view.
  call(L"https://tavo.localhost/", 2, "getDownloadsFolder");
  webView->close();
  // The reply outlives the closed web view and has to cope with being used then.
  calls.back().reply->resolveText("late");
  EXPECT_EQ(replies().size(), 1u);
}

TEST_F(WebViewTest, ScriptLikeInputInAReplyComesOutInert) {
  start();
  call(L"https://tavo.localhost/", 7, "getDownloadsFolder");
  // Mixes quotes, tags, an ampersand, an apostrophe, the line separator U+2028 as UTF-8, and a
  // backslash followed by u0022, which must stay those six characters and not turn into a quote.
  const std::string hostile =
      "\"});alert(1);({\"a\":\"</script><script>alert(2)</script>\xe2\x80\xa8\\u0022'&";
  calls[0].reply->resolveText(hostile);
  ASSERT_EQ(view->posted.size(), 1u);
  std::string json = narrow(view->posted[0]);
  // The characters may not appear as they are, yet the parsed value below equals the input, so
  // they must have been escaped and not removed.
  for (char c : std::string("<>&'")) EXPECT_EQ(json.find(c), std::string::npos) << c;
  EXPECT_EQ(json.find("\xe2\x80\xa8"), std::string::npos);
  auto answer = parseCommandJson(json);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->members.size(), 3u);  // id, ok, value: nothing broke out of the string
  EXPECT_EQ(answer->member("value").text, hostile);
}

TEST_F(WebViewTest, ADownloadIsNamedByTheRuleInTheDownloadsFolder) {
  fs::path folder = makeDownloadFolder();
  start();
  // The proposed name made safe; the same name again gets the counter.
  auto first = download(L"https://tavo.localhost/export", L"C:\\elsewhere\\ back:up?.json. ");
  EXPECT_FALSE(first->cancelled);
  EXPECT_EQ(fs::path(first->resultPath), folder / L"back_up_.json");
  // The fake download writes no file, so the name has to be taken by hand before the counter can
  // be seen. The temporary stream closes at the end of the statement.
  std::ofstream(folder / L"back_up_.json") << "taken";
  auto second = download(L"https://tavo.localhost/export", L"C:\\elsewhere\\back:up?.json");
  EXPECT_EQ(fs::path(second->resultPath), folder / L"back_up_ (1).json");
  // No usable proposal: the name comes from the URL, else the fallback.
  auto fromUrl = download(L"https://tavo.localhost/files/tasks.json?v=1", L"");
  EXPECT_EQ(fs::path(fromUrl->resultPath), folder / L"tasks.json");
  // Nothing is left of dots and spaces, and the URL ends in a slash, so neither source gives a
  // name.
  auto fallback = download(L"https://tavo.localhost/", L"C:\\d\\ . . ");
  EXPECT_EQ(fs::path(fallback->resultPath), folder / L"tavo-backup.json");
  auto invalid = download(L"https://tavo.localhost/x.json", std::wstring(L"C:\\d\\a") + wchar_t(0xd800));
  EXPECT_EQ(fs::path(invalid->resultPath), folder / L"x.json");  // a lone surrogate is no name

  // The finished line is written once and its handler goes with it.
  ASSERT_EQ(first->operation->stateChanged.count(), 1u);
  // The handler removes itself while it is being called, so its last reference goes in
  // Event::raise and is counted there.
  first->operation->finish(COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED);
  EXPECT_EQ(first->operation->stateChanged.count(), 0u);
  EXPECT_EQ(first->operation->stateChanged.releasedToZero(), 1);
}

TEST_F(WebViewTest, ADownloadIsRefusedWhenItsFolderCannotBeMade) {
  fs::path folder = makeDownloadFolder();
  // A plain file stands where a parent folder is needed, so creating Downloads below it must fail.
  std::ofstream(folder / L"file") << "a file, not a folder";
  WebViewOptions blocked = options();
  blocked.downloadsFolder = [folder] { return (folder / L"file" / L"Downloads").wstring(); };
  start(std::move(blocked));
  auto args = download(L"https://tavo.localhost/x.json", L"C:\\d\\x.json");
  // The download is cancelled, not left to the web view's own choice of folder.
  EXPECT_TRUE(args->cancelled);
}

TEST_F(WebViewTest, NavigationAwayAndNewWindowsAreRefused) {
  start();
  // Each address is tried on the top document and on a frame, and both must decide alike. The
  // refused ones include our host under another scheme and a host that only starts with ours.
  struct Case {
    const wchar_t* uri;
    BOOL cancelled;
  };
  const Case cases[] = {
      {L"https://tavo.localhost/", FALSE},
      {L"https://tavo.localhost/settings?x=1", FALSE},
      {L"about:blank", FALSE},
      {L"data:application/json,{}", FALSE},
      {L"blob:https://tavo.localhost/5f1c", FALSE},
      {L"https://example.com/", TRUE},
      {L"http://tavo.localhost/", TRUE},
      {L"https://tavo.localhost.example.com/", TRUE},
      {L"file:///C:/Windows/win.ini", TRUE},
      {L"javascript:alert(1)", TRUE},
      {L"tavo://localhost/", TRUE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(navigationCancelled(view->NavigationStarting, c.uri), c.cancelled) << narrow(c.uri);
    EXPECT_EQ(navigationCancelled(view->FrameNavigationStarting, c.uri), c.cancelled)
        << narrow(c.uri);
  }
  auto window = ComPtr<FakeNewWindowArgs>::adopt(new FakeNewWindowArgs());
  view->NewWindowRequested.raise(static_cast<ICoreWebView2*>(view.get()),
                                 static_cast<ICoreWebView2NewWindowRequestedEventArgs*>(window.get()));
  // Handled without a window supplied means that the web view opens none of its own.
  EXPECT_EQ(window->handled, TRUE);
  EXPECT_EQ(window->newWindows, 0);
}

TEST_F(WebViewTest, ClosingGivesBackEveryHandlerAndReference) {
  start();
  // Leaves a call unanswered, so closing is tested with a reply still held by the test.
  call(L"https://tavo.localhost/", 1, "getDownloadsFolder");
  request(L"https://tavo.localhost/");
  int added = view->handlersAdded();
  EXPECT_EQ(added, 8);
  webView->close();
  EXPECT_EQ(view->watchedEvents(), 0u);
  // Each handler's last reference went with its removal: none is left anywhere.
  EXPECT_EQ(view->handlersReleasedToZero(), added);
  EXPECT_EQ(controller->closed, 1);
  webView->close();  // twice is once
  EXPECT_EQ(controller->closed, 1);
  // Completion handlers are one-shot. Reaching zero right after the call shows that the layer kept
  // no reference to them.
  EXPECT_EQ(environmentPending.releasedToZero(), 1);
  EXPECT_EQ(environment->controllersPending.releasedToZero(), 1);
  // Two scripts, the start-up one and the bridge, as these options have no page script.
  EXPECT_EQ(view->scriptsPending.releasedToZero(), 2);
  // Only the test's own references are left on the fakes.
  EXPECT_EQ(view->references(), 2u);  // the test's and the fake controller's
  EXPECT_EQ(controller->references(), 1u);
  EXPECT_EQ(environment->references(), 1u);
}

TEST_F(WebViewTest, ClosingDuringCreationLeavesNothingBehind) {
  create(options());
  webView->close();
  // The handler is still called although the web view is closed. It must not ask for a controller
  // then.
  completeEnvironment();  // too late: nothing more is created
  EXPECT_EQ(environment->controllersPending.count(), 0u);

  // The second half starts with a fresh view and controller, so that its counts are its own.
  view = ComPtr<FakeWebView>::adopt(new FakeWebView());
  controller = ComPtr<FakeController>::adopt(new FakeController(view));
  environmentPending.reset();
  create(options());
  completeEnvironment();
  // Only the completion handler is left now, so it has to work without the web view that created
  // it.
  webView.reset();       // destroyed while the controller is on its way
  completeController();  // the late controller is closed, not kept
  // A late controller would otherwise stay open with nobody to close it.
  EXPECT_EQ(controller->closed, 1);
  EXPECT_TRUE(view->scripts.empty());
  EXPECT_EQ(ready, 0);
  // Closing on purpose is not a failure and must not be reported as one.
  EXPECT_TRUE(failures.empty());
}

TEST_F(WebViewTest, CreationFailuresAreReportedOnce) {
  // A page build without its policy is not shown at all.
  static const unsigned char kPage[] = {'<', 'p', '>'};
  // A table with a page but without the policy file. Both arrays are static because the options
  // refer to them without copying the bytes.
  static const EmbeddedFile kNoPolicy[] = {{"index.html", {kPage, 3}, {nullptr, 0}, {nullptr, 0}}};
  WebViewOptions noPolicy = options();
  noPolicy.page = EmbeddedFiles(kNoPolicy, 1);
  create(std::move(noPolicy));
  // Refused before the environment is even asked for.
  EXPECT_EQ(environmentPending.count(), 0u);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("content security policy"), std::string::npos);

  struct Step {
    const char* name;
    std::function<void()> fail;
  };
  // Each step lets creation succeed up to one point and fails there.
  const Step steps[] = {
      {"environment", [this] { completeEnvironment(E_ACCESSDENIED); }},
      {"controller",
       [this] {
         completeEnvironment();
         completeController(E_FAIL);
       }},
      {"scripts",
       [this] {
         completeEnvironment();
         completeController();
         // Fails both pending scripts at once, yet the check below allows a single report.
         view->completeScripts(E_FAIL);
       }},
  };
  for (const auto& step : steps) {
    // The fixture is shared by the steps, so the counters are set back by hand; create replaces
    // the web view of the step before.
    failures.clear();
    ready = 0;
    create(options());
    step.fail();
    ASSERT_EQ(failures.size(), 1u) << step.name;
    EXPECT_EQ(ready, 0) << step.name;
    EXPECT_TRUE(view->navigations.empty()) << step.name;
    EXPECT_EQ(view->watchedEvents(), 0u) << step.name;  // what was added is removed again
  }

  failures.clear();
  webView = createWebView(nullptr, options(),
                          [](const std::wstring&, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*) {
                            // Here the creating function itself fails and its handler is not
                            // called, so the layer has to report from the return value. Windows
                            // error 2 becomes the HRESULT 0x80070002.
                            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
                          });
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("0x80070002"), std::string::npos) << failures[0];
}

TEST_F(WebViewTest, AnEndedPageProcessReloadsThePageButNotInALoop) {
  start();
  // Raises the event with the given kind, as the web view does when one of its processes ends or
  // hangs.
  auto end = [this](COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    auto args = ComPtr<FakeProcessFailedArgs>::adopt(new FakeProcessFailedArgs(kind));
    view->ProcessFailed.raise(static_cast<ICoreWebView2*>(view.get()),
                              static_cast<ICoreWebView2ProcessFailedEventArgs*>(args.get()));
  };
  end(COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED);
  EXPECT_EQ(view->navigations.size(), 1u);  // a helper process: the web view restarts it
  // One navigation came from start, and these two failures add a reload each, making 3. An
  // unresponsive page process is treated like one that ended.
  end(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  end(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
  EXPECT_EQ(view->navigations.size(), 3u);
  EXPECT_TRUE(view->documents.empty());
  end(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  // The third end within a minute: a calm message instead of another reload.
  EXPECT_EQ(view->navigations.size(), 3u);
  ASSERT_EQ(view->documents.size(), 1u);
  const std::wstring& message = view->documents[0];
  EXPECT_NE(message.find(L"页面暂时无法显示"), std::wstring::npos);
  EXPECT_NE(message.find(L"<a href=\"https://tavo.localhost/\""), std::wstring::npos);
  // The message has to work without scripts, since the page process has just failed repeatedly.
  EXPECT_EQ(message.find(L"<script"), std::wstring::npos);
  // Its link loads the page again, and the count starts afresh.
  EXPECT_FALSE(navigationCancelled(view->NavigationStarting, L"https://tavo.localhost/"));
  end(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  EXPECT_EQ(view->navigations.size(), 4u);
  EXPECT_EQ(view->documents.size(), 1u);
  EXPECT_TRUE(failures.empty());
  // With the browser process gone there is nothing left to reload in: the layer reports a failure
  // and takes its handlers off.
  end(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(view->watchedEvents(), 0u);
}

TEST(WebViewLoader, IsLoadedFromTheProgramsFolder) {
  // The build puts WebView2Loader.dll beside this test, as the installer does beside tavo.exe;
  // Wine has no web view runtime, so the loader finds none.
  EXPECT_TRUE(webViewLoaderFound());
  std::wstring version = installedRuntimeVersion();
  // Checks just the characters, so an empty version passes as well as a number with a channel name
  // after it. The test therefore holds on machines with and without the runtime.
  EXPECT_EQ(version.find_first_not_of(L"0123456789. abcdefghijklmnopqrstuvwxyz"), std::wstring::npos);
}

}  // namespace
}  // namespace tavo::win
