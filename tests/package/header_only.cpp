// Compiled alone: the public header needs nothing before it.
#include <vorlisk/emitter.h>

void UseEveryForm(vorlisk::EventEmitter& emitter) {
  emitter.On("e", [](const vorlisk::ValueList&) {});
  emitter.Once("e", [](const vorlisk::ValueList&) {});
  emitter.EmitSync("e", "text", 1, 2.0);
  emitter.Emit("e", vorlisk::ValueList{});
}
