// Writes the certificate-table forgeries of a signed installer that the Authenticode target starts
// from (see make_authenticode_seeds.sh).
//   forge_installer <signed.exe> <output folder>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>

#include "support/Forgeries.h"

// Reads the whole signed installer named by the first argument into memory and passes the same
// bytes to each of five forgeries helpers. Each altered copy is written under its fixed name into
// the output folder given second; that folder is not created here. Any argument count other than
// two prints the usage line and exits with 2.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: forge_installer <signed.exe> <output folder>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string pe{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::pair<const char*, std::string> forged[] = {
        {"forged-moved-table.exe", forgeries::MoveTableOverSections(pe)},
        {"forged-enlarged-table.exe", forgeries::EnlargeTableOverAppendedBytes(pe, false)},
        {"forged-enlarged-entry.exe", forgeries::EnlargeTableOverAppendedBytes(pe, true)},
        {"forged-second-entry.exe", forgeries::AddSecondEntry(pe)},
        {"forged-table-not-at-end.exe", forgeries::AppendAfterTable(pe)},
    };
    for (const auto& [name, bytes] : forged) {
        std::ofstream(std::string(argv[2]) + "/" + name, std::ios::binary) << bytes;
    }
    return 0;
}
