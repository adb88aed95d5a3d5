// Request and reply over one emitter: each request carries an id, and the
// caller waits for its answer with a one-shot handler under a name of its
// own, "reply/<id>". A caller that stops waiting answers the request itself.
#include <vorlisk/emitter.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;

constexpr const char* kTimedOut = "(no answer in time)";

std::string ReplyName(int id) { return "reply/" + std::to_string(id); }

// The client registers for the reply before it sends the request, so the
// reply cannot slip past it. Once the one-shot has run, the name
// "reply/<id>" leaves the emitter's table: a client that sends millions of
// requests, each under a new name, does not make the emitter grow.
std::future<std::string> Ask(vorlisk::EventEmitter& bus, int id, const std::string& question) {
  auto reply = std::make_shared<std::promise<std::string>>();
  auto answer = reply->get_future();
  bus.Once(ReplyName(id),
           vorlisk::Typed([reply](const std::string& text) { reply->set_value(text); }));
  bus.Emit("request", id, question);
  return answer;
}

// A one-shot cannot be cancelled, and one whose event never comes stays
// registered for good. So a client that stops waiting fires the reply name
// itself, with a value that says so: the one-shot runs once and its entry
// goes. Whichever comes first, this or the server's reply, runs it; the
// other finds no handler and does nothing.
std::string Await(vorlisk::EventEmitter& bus, int id, std::future<std::string>& answer,
                  std::chrono::milliseconds timeout) {
  if (answer.wait_for(timeout) != std::future_status::ready) {
    bus.EmitSync(ReplyName(id), kTimedOut);
  }
  return answer.get();
}

}  // namespace

int main() {
  const auto emitter = vorlisk::NewEmitter();

  // The server answers on a task. What it uses is shared with it rather than
  // left on main's stack, and the emitter is held weakly, so that its own
  // handler does not keep it alive. The slow question waits until the client
  // has given up on it, so that the late answer below is certain.
  const auto answers =
      std::make_shared<const std::map<std::string, std::string>>(std::map<std::string, std::string>{
          {"capital of France", "Paris"}, {"two plus two", "4"}, {"slow question", "finally"}});
  std::promise<void> gaveUp;
  const std::shared_future<void> clientGaveUp = gaveUp.get_future().share();
  emitter->On("request", vorlisk::Typed([bus = std::weak_ptr(emitter), answers, clientGaveUp](
                                            int id, const std::string& question) {
                if (question == "slow question") {
                  clientGaveUp.wait_for(10s);
                }
                if (const auto server = bus.lock()) {
                  server->Emit(ReplyName(id), answers->at(question));
                }
              }));

  int id = 0;
  bool ok = true;
  for (const char* question : {"capital of France", "two plus two"}) {
    auto answer = Ask(*emitter, ++id, question);
    const std::string text = Await(*emitter, id, answer, 10s);
    std::printf("%s? %s\n", question, text.c_str());
    ok = ok && text != kTimedOut;
  }

  auto slow = Ask(*emitter, ++id, "slow question");
  const std::string text = Await(*emitter, id, slow, 50ms);
  std::printf("slow question? %s\n", text.c_str());
  gaveUp.set_value();

  // The late answer finds no one-shot under its name and is dropped. Once
  // the emitter's tasks are done, nothing runs that main's return could
  // pull the ground from under.
  if (!emitter->WaitForTasks(10s)) {
    std::printf("gave up waiting for the server\n");
    return 1;
  }
  return ok && text == kTimedOut ? 0 : 1;
}
