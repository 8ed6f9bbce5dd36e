# The classifier's fast scans must add and multiply exactly as the
# straightforward ones do: no fused multiply-add contraction.
target_compile_options(Common_mapping PRIVATE -ffp-contract=off)
