// The macOS disk image, compiled in from the file the build names
// (VASK_MAC_DMG). The image is made on a Mac; a build without one serves none.

#include "relay/site/static_files.hpp"

#ifdef VASK_MAC_DMG_FILE
#if !defined(__ELF__)
#error "compiling the disk image in needs an ELF target"
#endif
// The assembler copies the file: tens of megabytes written out as a C++
// array would take the compiler minutes and gigabytes.
__asm__(".pushsection .rodata\n"
        ".balign 16\n"
        ".globl vask_mac_dmg_begin\n"
        ".hidden vask_mac_dmg_begin\n"
        "vask_mac_dmg_begin:\n"
        ".incbin \"" VASK_MAC_DMG_FILE "\"\n"
        ".globl vask_mac_dmg_end\n"
        ".hidden vask_mac_dmg_end\n"
        "vask_mac_dmg_end:\n"
        ".popsection\n");
extern "C" const char vask_mac_dmg_begin[];
extern "C" const char vask_mac_dmg_end[];
#endif

namespace vask::relay {

std::string_view macDiskImage() {
#ifdef VASK_MAC_DMG_FILE
  return std::string_view(vask_mac_dmg_begin, static_cast<size_t>(vask_mac_dmg_end - vask_mac_dmg_begin));
#else
  return {};
#endif
}

}  // namespace vask::relay
