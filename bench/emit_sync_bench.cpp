// EmitSync: vorlisk against the floor tables, which set the limit for a
// thread-safe emitter that calls its handlers under its lock: hashed, and
// scanned while the maps are small.
#include "bench_registry.h"
#include "sync_harness.h"

namespace vorlisk_bench {
namespace {

[[maybe_unused]] const bool kVorlisk = AddSyncEntry(MakeSyncEntry<VorliskSync>("vorlisk"));
[[maybe_unused]] const bool kFloorTwo = AddSyncEntry(MakeSyncEntry<FloorTwoMaps>("floor-2map"));
[[maybe_unused]] const bool kFloorOne = AddSyncEntry(MakeSyncEntry<FloorOneMap>("floor-1map"));
[[maybe_unused]] const bool kScanTwo =
    AddSyncEntry(MakeSyncEntry<FloorScanTwoMaps>("floor-scan-2map"));
[[maybe_unused]] const bool kScanOne =
    AddSyncEntry(MakeSyncEntry<FloorScanOneMap>("floor-scan-1map"));

}  // namespace
}  // namespace vorlisk_bench
