// EmitSync: vorlisk against the floor tables, which set the limit for a
// thread-safe emitter that calls its handlers under its lock.
#include "bench_registry.h"
#include "sync_harness.h"

namespace vorlisk_bench {
namespace {

[[maybe_unused]] const bool kVorlisk = AddSyncEntry(MakeSyncEntry<VorliskSync>("vorlisk"));
[[maybe_unused]] const bool kFloorTwo = AddSyncEntry(MakeSyncEntry<FloorTwoMaps>("floor-2map"));
[[maybe_unused]] const bool kFloorOne = AddSyncEntry(MakeSyncEntry<FloorOneMap>("floor-1map"));

}  // namespace
}  // namespace vorlisk_bench
