// Writes the tray icon as PNG files for the hicolor icon theme:
//   nimbra-icons OUT_DIR NAME SIZE...
// gives OUT_DIR/{SIZE}x{SIZE}/apps/NAME.png for every size.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "icon/icon.h"
#include "icon/png.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: nimbra-icons OUT_DIR NAME SIZE...\n", stderr);
    return 2;
  }
  const std::filesystem::path out_dir = argv[1];
  const std::string name = argv[2];
  for (int i = 3; i < argc; ++i) {
    char* end = nullptr;
    const long side = std::strtol(argv[i], &end, 10);
    // The whole argument must be a number from 1 to 1024: "48px" stops strtol at 'p' and is
    // refused, and an empty argument parses as 0, which fails the lower bound.
    if (*end != '\0' || side < 1 || side > 1024) {
      std::fprintf(stderr, "bad size: %s\n", argv[i]);
      return 2;
    }
    const auto side_u = static_cast<std::size_t>(side);
    const std::string png = nimbra::shell::encode_png(nimbra::shell::icon_image_at(side_u), side_u, side_u);
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    const std::filesystem::path dir = out_dir / size / "apps";
    std::error_code ec;
    // A failure here is not reported on its own; the file then cannot be opened, and the stream
    // check below reports it.
    std::filesystem::create_directories(dir, ec);
    std::ofstream file(dir / (name + ".png"), std::ios::binary | std::ios::trunc);
    file.write(png.data(), static_cast<std::streamsize>(png.size()));
    file.close();
    // The check comes after close so that a failed flush also counts. An empty PNG means encoding
    // failed. Files already written for earlier sizes are kept.
    if (png.empty() || !file) {
      std::fprintf(stderr, "could not write %s\n", (dir / (name + ".png")).string().c_str());
      return 1;
    }
  }
  return 0;
}
