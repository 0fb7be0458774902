// Makes the precompiled standard headers the product's libraries reuse (kx_std_pch).
