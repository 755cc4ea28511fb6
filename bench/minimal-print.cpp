// The yardstick for start-up benchmarks: a C++ program that prints one line and exits.

#include <iostream>

int main() {
    std::cout << "Lumenveil\n";
    return 0;
}
