// e2e_model: the size of the model this computer's service publishes, as
// the web module maps it.
//
//   e2e_model
//
// Prints "<vectors> <texts>": the feature-space vectors and the original
// texts beside them. Exit status: 0 read, 1 nothing published.
#include <cstdio>

#include "Common/mapping/CFSData.h"
#include "Common/mapping/COrgData.h"
#include "platform/kernel/kernel.h"

namespace {

// The count field of a published block; -1 when it is not there.
template <typename Block>
long PublishedCount(const char* name) {
  qm::kernel::UniqueHandle mapping(OpenFileMapping(FILE_MAP_READ, FALSE, name));
  if (!mapping) return -1;
  qm::kernel::MappedView view(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
  if (!view || GetFileMappingSize(mapping.get()) < sizeof(Block)) return -1;
  return view.as<const Block>()->count;
}

}  // namespace

int main() {
  const long vectors = PublishedCount<FSBlock>(kFSBlockName);
  const long texts = PublishedCount<OrgBlock>(kOrgBlockName);
  if (vectors < 0 || texts < 0) {
    std::fprintf(stderr, "e2e_model: no model is published\n");
    return 1;
  }
  std::printf("%ld %ld\n", vectors, texts);
  return 0;
}
