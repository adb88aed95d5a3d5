// Request and reply over one emitter: each request carries an id, and the
// caller waits for its answer with a one-shot handler under a name of its
// own, "reply/<id>".
#include <vorlisk/emitter.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "countdown.h"

namespace {

std::string ReplyName(int id) { return "reply/" + std::to_string(id); }

}  // namespace

int main() {
  const auto emitter = vorlisk::NewEmitter();
  vorlisk::EventEmitter& bus = *emitter;  // handlers refer to it; main keeps it alive

  // The server answers on a task of its own. The slow question waits until
  // the client has given up on it, so that the late answer below is certain.
  examples::Countdown clientGaveUp(1);
  examples::Countdown served(3);  // main returns only once the server is done with `bus`
  const std::map<std::string, std::string> answers{
      {"capital of France", "Paris"}, {"two plus two", "4"}, {"slow question", "finally"}};
  bus.On("request", vorlisk::Typed([&](int id, const std::string& question) {
           if (question == "slow question") {
             clientGaveUp.WaitFor();
           }
           bus.Emit(ReplyName(id), answers.at(question));
           served.CountDown();
         }));

  // The client registers for the reply before it sends the request, so the
  // reply cannot slip past it. Once the one-shot has run, the name
  // "reply/<id>" leaves the emitter's table: a client that sends millions of
  // requests, each under a new name, does not make the emitter grow.
  examples::Countdown replies(3);
  int id = 0;
  for (const char* question : {"capital of France", "two plus two"}) {
    ++id;
    bus.Once(ReplyName(id), vorlisk::Typed([&replies, question](const std::string& answer) {
               std::printf("%s? %s\n", question, answer.c_str());
               replies.CountDown();
             }));
    bus.Emit("request", id, question);
  }

  // A one-shot cannot be cancelled: it stays registered until its event
  // comes. A caller that stops caring marks that in state the handler
  // shares, and the handler, when it does run, does nothing but notice.
  ++id;
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  bus.Once(ReplyName(id), vorlisk::Typed([&replies, abandoned](const std::string& answer) {
             if (abandoned->load()) {
               std::printf("a late answer (%s) to an abandoned request, ignored\n", answer.c_str());
             }
             replies.CountDown();
           }));
  bus.Emit("request", id, "slow question");
  abandoned->store(true);  // the client gives up on it
  clientGaveUp.CountDown();

  if (!replies.WaitFor() || !served.WaitFor()) {
    examples::GiveUp("the replies");
  }
  return 0;
}
