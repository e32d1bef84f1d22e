// The version of the host agent, held here only: the "SoftwareRevisions"
// record and the version resources of every module take it from here.
// Plain macros, so that the resource compiler reads this file too.
#ifndef TVX_VERSION_H
#define TVX_VERSION_H

#define TVX_VERSION_MAJOR 7
#define TVX_VERSION_MINOR 40

#define TVX_VERSION_STRINGIFY_(x) #x
#define TVX_VERSION_STRINGIFY(x) TVX_VERSION_STRINGIFY_(x)
// "7.40": the version as the resources' version texts give it.
#define TVX_VERSION_TEXT TVX_VERSION_STRINGIFY(TVX_VERSION_MAJOR) "." TVX_VERSION_STRINGIFY(TVX_VERSION_MINOR)

// The product every module belongs to.
#define TVX_PRODUCT_NAME "Tarvex Host Agent"

#endif
