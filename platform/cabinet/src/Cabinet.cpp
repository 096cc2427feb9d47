// Cabinet extraction over libmspack's decompressor.
#include "platform/Cabinet.h"

#include <mspack.h>
#include <unistd.h>

#include "platform/Text.h"

namespace plat::cabinet {

bool ExtractEntry(const std::string& cabinetPath, std::string_view entryName, const std::string& destinationPath) {
  mscab_decompressor* d = mspack_create_cab_decompressor(nullptr);
  if (d == nullptr) return false;
  bool ok = false;
  // libmspack takes non-const char* paths, hence the casts.
  mscabd_cabinet* cab = d->open(d, const_cast<char*>(cabinetPath.c_str()));
  if (cab != nullptr) {
    for (mscabd_file* f = cab->files; f != nullptr; f = f->next) {
      if (f->filename == nullptr || !EqualsNoCaseAZ(std::string_view(f->filename), entryName)) continue;
      // Only the first entry whose name matches is extracted, and the loop ends after it whatever
      // the result.
      ok = d->extract(d, f, const_cast<char*>(destinationPath.c_str())) == MSPACK_ERR_OK;
      // Removes a partial file, so nothing is left at destinationPath after a failure.
      if (!ok) ::unlink(destinationPath.c_str());
      break;
    }
    d->close(d, cab);
  }
  mspack_destroy_cab_decompressor(d);
  return ok;
}

}  // namespace plat::cabinet
