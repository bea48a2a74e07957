// Links one library whole with only the libraries it may build on; see
// CMakeLists.txt. Nothing runs this program.
int main() { return 0; }
