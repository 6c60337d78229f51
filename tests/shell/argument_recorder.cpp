// Stands in for a renderer executable: writes its argument list, one per
// line, to the file named by its first argument with ".arguments" added.
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    const std::string record_path = std::string(argv[0]) + ".arguments";
    std::ofstream file(record_path, std::ios::binary | std::ios::trunc);
    for (int index = 0; index < argc; ++index) file << argv[index] << '\n';
    return file ? 0 : 1;
}
