# The encoder's pixel kernels. x86-64 builds carry SIMD sets beside the
# portable one and pick the fastest at run time; OMBRIX_SIMD=OFF builds the
# portable set alone, so that its tests run as a machine without SIMD would.
option(OMBRIX_SIMD "Build the SIMD pixel kernels where the processor family has them" ON)
if(NOT OMBRIX_SIMD)
  # Only the kernels' own file changes, so the rest of the build is the same
  # (and a compiler cache serves it).
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/camera/yuyv.cpp
    APPEND PROPERTY COMPILE_DEFINITIONS OMBRIX_NO_SIMD)
endif()

# The colour conversions are defined step by step in single precision. A fused
# multiply-add rounds once where they round twice, so on processors that have
# one (ARM among them) the compiler must not contract the arithmetic, or the
# pictures there would differ in their bytes.
add_compile_options(-ffp-contract=off)
