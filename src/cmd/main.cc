#include <cstdio>

int main() {
  std::fputs("Usage: quellbar [options]\n", stderr);
  return 2;
}
