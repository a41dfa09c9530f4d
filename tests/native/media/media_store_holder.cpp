// Holds a media store on a folder, as a second running app would: opens it,
// says "ready" on standard output, and keeps it until standard input ends.
#include <cstdio>
#include <iostream>

#include "media/media_store.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: media_store_holder MEDIA_ROOT\n";
    return 2;
  }
  auto store = orvane::media_store::MediaStore::open(argv[1]);
  if (!store) {
    std::cerr << store.code() << "\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  char buffer[256];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  return 0;
}
