// One export macro for every deliverable: the tree builds with hidden
// visibility, so whatever crosses a shared-library boundary (classes,
// their type information, extern "C" entry points) is marked with it.
#pragma once

#define KX_EXPORT __attribute__((visibility("default")))
#define KX_EXTERN_C extern "C" KX_EXPORT
