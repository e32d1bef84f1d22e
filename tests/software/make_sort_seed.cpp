// Writes the tasknames_fuzz input that drives the C++ library's sort, as
// SortTaskKeys calls it, into its heapsort: the order is found as McIlroy's
// "killer adversary" finds one, by running std::sort itself over items
// whose values are fixed only as its comparisons demand, each fixed so that
// the pivot is as bad as it can be. The values so fixed give names that
// sort in that order ("p000.exe", ...). The same sort of the same count
// then makes the same comparisons with the same outcomes, so it splits
// until its depth limit and finishes with heapsort. (The project's own
// introsort of NormalizeTaskList gets its seed from make-software-seeds.py.)
//
// Built with the native tests (tests/native); run by hand to renew it:
//   make_sort_seed tests/software/corpus/tasknames_fuzz/stdsort-heapsort
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_sort_seed FILE\n");
    return 2;
  }
  const int count = 300;
  const int gas = count;  // not fixed yet: above every fixed value
  std::vector<int> value(count, gas);
  int solid = 0;
  int candidate = -1;
  // McIlroy's adversary: of two unfixed items, the one last compared
  // against a fixed one (the likely pivot) is fixed first, low.
  auto less = [&](int x, int y) {
    if (value[x] == gas && value[y] == gas) value[x == candidate ? x : y] = solid++;
    if (value[x] == gas) candidate = x;
    else if (value[y] == gas) candidate = y;
    return value[x] < value[y];
  };
  std::vector<int> items(count);
  for (int i = 0; i < count; i++) items[i] = i;
  std::sort(items.begin(), items.end(), less);
  for (int i = 0; i < count; i++) {
    if (value[i] == gas) value[i] = solid++;
  }

  FILE* out = fopen(argv[1], "wb");
  if (out == NULL) {
    perror(argv[1]);
    return 1;
  }
  for (int i = 0; i < count; i++) fprintf(out, i + 1 < count ? "p%03d.exe\n" : "p%03d.exe", value[i]);
  return fclose(out) == 0 ? 0 : 1;
}
