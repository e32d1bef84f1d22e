// What only some compilers take, kept in this one header so that the rest of
// the tree reads the same for GCC, Clang and MSVC: the shared data section
// and the format check of printf-like functions. (The export lists are the
// .def files, which every linker here takes.)
#ifndef TVX_COMPILER_H
#define TVX_COMPILER_H

// Places the variable declared after it in the writable data section `name`,
// marked shared, so that every process that maps the module sees the same
// bytes. The variable must be initialised, or it goes into .bss instead.
// GCC takes the "shared" attribute; Clang ignores it, so the section is
// declared to its assembler with the shared flag ("s") first, and the
// variable's own section directive then names the same section.
#if defined(_MSC_VER)
#define TVX_SHARED_SECTION(name) \
  __pragma(section(name, read, write, shared)) __declspec(allocate(name))
#elif defined(__clang__)
#define TVX_SHARED_SECTION(name)             \
  asm(".section " name ",\"dws\"\n\t.text"); \
  __attribute__((section(name)))
#else
#define TVX_SHARED_SECTION(name) __attribute__((section(name), shared))
#endif

// Lets the compiler check the arguments of a printf-like function against
// its format: formatIndex is the 1-based position of the format parameter,
// firstArgument that of the first variable argument. Nothing where there is
// no such check.
#if defined(__GNUC__)
#define TVX_PRINTF_FORMAT(formatIndex, firstArgument) __attribute__((format(printf, formatIndex, firstArgument)))
#else
#define TVX_PRINTF_FORMAT(formatIndex, firstArgument)
#endif

#endif
