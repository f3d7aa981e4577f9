// The kernels of linalg.hpp with 512-bit instructions, eight rows or columns
// per register, for sizes that are a multiple of eight: the matrix products,
// the Cholesky factorisation with its inverse, and the Jacobi rotations.
// Every element is computed by the same operations in the same order as the
// baseline (each sum in the same order, the same pivot, each rotated element
// the same products and sum), so the two give the same bits; only the
// schedule differs.
//
// A Jacobi rotation is one chain of dependent steps (pivot, angle, rotated
// rows, row maxima, next pivot), so what matters is how long each step waits:
//   - columns p and q are gathered, eight rows at a time, while the angle's
//     divisions and square roots run, and the rotated columns are stored as
//     rows p and q only: no row's copy of columns p and q is rewritten (see
//     the stamps in jacobi_rotations_avx512);
//   - the new rows p and q stay in registers, where their maxima are found
//     and the other rows' maxima refreshed, every lane's choice made by masks
//     instead of branches; the rows whose maximum left them are scanned again
//     while the next angle is computed;
//   - a largest element and the first index holding it are a max reduction
//     and a compare mask, never a loop over lanes.
// Included at the end of linalg.hpp; the functions are compiled for AVX-512F
// and called only where the CPU runs it.
#pragma once

#include "tessaline/src/linalg.hpp"

#if TESSALINE_X86_DISPATCH
#include <immintrin.h>

TESSALINE_INTRINSICS_BEGIN

namespace tessaline::linalg::detail {

// out(i, j) = sum over k of left(i, k) · b(k, j), from +0 in increasing k,
// for R rows, K terms and C columns (a multiple of eight, at most 64): a row's
// sums run in C / 8 registers, two rows at once when that leaves room, so
// that eight independent additions cover their latency.
template <std::size_t R, std::size_t K, std::size_t C, class Left>
[[gnu::target("avx512f")]] inline void product_rows_avx512(const Left& left, const double* b, double* out) {
    static_assert(kProductAvx512<C>);
    constexpr std::size_t V = C / 8;
    constexpr std::size_t T = V <= 4 && R % 2 == 0 ? 2 : 1;
    for (std::size_t i = 0; i < R; i += T) {
        __m512d acc[T][V];
        for (std::size_t t = 0; t < T; ++t) {
            for (std::size_t v = 0; v < V; ++v) acc[t][v] = _mm512_setzero_pd();
        }
        for (std::size_t k = 0; k < K; ++k) {
            const double* bk = b + k * C;
            for (std::size_t t = 0; t < T; ++t) {
                const __m512d l = _mm512_set1_pd(left(i + t, k));
                for (std::size_t v = 0; v < V; ++v) {
                    acc[t][v] = _mm512_add_pd(acc[t][v], _mm512_mul_pd(l, _mm512_loadu_pd(bk + 8 * v)));
                }
            }
        }
        for (std::size_t t = 0; t < T; ++t) {
            for (std::size_t v = 0; v < V; ++v) _mm512_storeu_pd(out + (i + t) * C + 8 * v, acc[t][v]);
        }
    }
}

// matmul: left(i, k) = a(i, k).
template <std::size_t R, std::size_t K, std::size_t C>
[[gnu::target("avx512f")]] void matmul_avx512(const double* a, const double* b, double* out) {
    product_rows_avx512<R, K, C>([a](std::size_t i, std::size_t k) { return a[i * K + k]; }, b, out);
}

// reconstruct_from_eigen_rows: left(i, k) = V(i, k) · values[k], b = Vᵀ.
template <std::size_t N>
[[gnu::target("avx512f")]] void reconstruct_avx512(const double* vt, const double* values, double* out) {
    product_rows_avx512<N, N, N>([vt, values](std::size_t i, std::size_t k) { return vt[k * N + i] * values[k]; },
                                 vt, out);
}

// i · N for every row i: the offsets that gather a column.
template <std::size_t N>
alignas(64) inline constexpr std::array<long long, N> kRowStarts = [] {
    std::array<long long, N> at{};
    for (std::size_t i = 0; i < N; ++i) at[i] = static_cast<long long>(i * N);
    return at;
}();

// Lane i of every register holds element 8b + i of a row (or row 8b + i of a
// column) in block b.
template <std::size_t N>
inline constexpr std::size_t kJacobiBlocks = N / 8;

// Lane k % 8 of block b when k lies in block b, else no lane. Registers are
// only ever addressed by constant block numbers, so the arrays of them stay
// in registers (or are spilled whole): a lane written in memory and the
// register read back whole would wait for the store to reach the cache. The
// masks are comparisons with the lanes' indices (a constant per block), one
// instruction each where bit arithmetic on k would take three.
[[gnu::target("avx512f")]] inline __m512i lane_indices(std::size_t b) {
    return _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(8 * b)), _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0));
}
[[gnu::target("avx512f")]] inline __mmask8 lane_of(std::size_t b, std::size_t k) {
    return _mm512_cmpeq_epi64_mask(lane_indices(b), _mm512_set1_epi64(static_cast<long long>(k)));
}

// max over all lanes of m, in every lane (m holds no NaN).
[[gnu::target("avx512f")]] inline __m512d all_lanes_max(__m512d m) {
    m = _mm512_max_pd(m, _mm512_shuffle_f64x2(m, m, 0x4e));  // halves swapped
    m = _mm512_max_pd(m, _mm512_shuffle_f64x2(m, m, 0xb1));  // quarters swapped in each half
    return _mm512_max_pd(m, _mm512_permute_pd(m, 0x55));     // neighbours swapped
}

// The largest of the B blocks' lanes (each >= 0, or -1 for "none"; NaN lanes
// are passed over), in every lane of the result, and the first index holding
// it (`none` when the largest is -1). Exactly first_max's choice: the
// maximum, then the lowest index equal to it.
template <std::size_t B>
[[gnu::target("avx512f")]] inline __m512d first_max_lanes(const __m512d* v, std::size_t none, std::size_t& arg) {
    __m512d m = _mm512_set1_pd(-1.0);
    for (std::size_t b = 0; b < B; ++b) m = _mm512_max_pd(v[b], m);  // m when v[b] is NaN
    m = all_lanes_max(m);
    std::uint64_t hits = 0;
    for (std::size_t b = 0; b < B; ++b) {
        hits |= static_cast<std::uint64_t>(_mm512_cmp_pd_mask(v[b], m, _CMP_EQ_OQ)) << (8 * b);
    }
    arg = _mm512_cvtsd_f64(m) > -1.0 ? static_cast<std::size_t>(__builtin_ctzll(hits)) : none;
    return m;
}

// Lanes of block b whose column lies after `after`: the strict upper part of
// row `after`.
[[gnu::target("avx512f")]] inline __mmask8 columns_after(std::size_t b, std::size_t after) {
    return _mm512_cmpgt_epi64_mask(lane_indices(b), _mm512_set1_epi64(static_cast<long long>(after)));
}

// The strict upper part of a row held in B registers: magnitudes of the
// columns after `row`, -1 elsewhere.
template <std::size_t B>
[[gnu::target("avx512f")]] inline void upper_magnitudes(const __m512d* r, std::size_t row, __m512d* out) {
    const __m512d none = _mm512_set1_pd(-1.0);
    for (std::size_t b = 0; b < B; ++b) out[b] = _mm512_mask_abs_pd(none, columns_after(b, row), r[b]);
}

// scan_row from memory: row i's largest upper magnitude (in every lane) and
// its first column (-1 and N when there is none).
template <std::size_t N>
[[gnu::target("avx512f")]] inline __m512d scan_row_avx512(const double* a, std::size_t i, std::size_t& arg) {
    constexpr std::size_t B = kJacobiBlocks<N>;
    __m512d r[B];
    for (std::size_t b = 0; b < B; ++b) r[b] = _mm512_loadu_pd(a + i * N + 8 * b);
    __m512d mag[B];
    upper_magnitudes<B>(r, i, mag);
    return first_max_lanes<B>(mag, N, arg);
}

// scan_row for row i as it currently stands: element (i, j) from row i where
// that was stored no earlier than row j (stamps, see jacobi_rotations_avx512),
// else from row j.
template <std::size_t N>
[[gnu::target("avx512f")]] inline __m512d scan_current_row(const double* a, std::size_t i, const long long* stamp,
                                                            std::size_t& arg) {
    constexpr std::size_t B = kJacobiBlocks<N>;
    const __m512i mine = _mm512_set1_epi64(stamp[i]);
    __m512d r[B];
    for (std::size_t b = 0; b < B; ++b) {
        const __mmask8 theirs = _mm512_cmplt_epi64_mask(mine, _mm512_load_si512(stamp + 8 * b));
        r[b] = _mm512_mask_i64gather_pd(_mm512_loadu_pd(a + i * N + 8 * b), theirs,
                                        _mm512_load_si512(kRowStarts<N>.data() + 8 * b), a + i, 8);
    }
    __m512d mag[B];
    upper_magnitudes<B>(r, i, mag);
    return first_max_lanes<B>(mag, N, arg);
}

// Each row's maximum and its column, eight rows per block. Up to four blocks
// they stay in registers, addressed only by constant block numbers (a lane
// written in memory and its block read back whole would wait for the store to
// reach the cache). Beyond that the registers would spill anyway and setting
// one row by masks over every block costs more than a round trip through
// memory: the blocks live in aligned memory, always read and written whole.
template <std::size_t B, bool = (B <= 4)>
struct RowMaxima;

template <std::size_t B>
struct RowMaxima<B, true> {
    __m512d max[B];
    __m512i arg[B];

    [[gnu::target("avx512f")]] void fill(std::size_t none) {
        for (std::size_t b = 0; b < B; ++b) {
            max[b] = _mm512_set1_pd(-1.0);
            arg[b] = _mm512_set1_epi64(static_cast<long long>(none));
        }
    }
    [[gnu::target("avx512f")]] void read(std::size_t b, __m512d& m, __m512i& g) const {
        m = max[b];
        g = arg[b];
    }
    [[gnu::target("avx512f")]] void write(std::size_t b, __m512d m, __m512i g) {
        max[b] = m;
        arg[b] = g;
    }
    [[gnu::target("avx512f")]] void maxima(__m512d* out) const {
        for (std::size_t b = 0; b < B; ++b) out[b] = max[b];
    }
    // Row k's maximum and its column set to (m, column).
    [[gnu::target("avx512f")]] void set(std::size_t k, __m512d m, std::size_t column) {
        const __m512i at = _mm512_set1_epi64(static_cast<long long>(column));
        for (std::size_t b = 0; b < B; ++b) {
            max[b] = _mm512_mask_mov_pd(max[b], lane_of(b, k), m);
            arg[b] = _mm512_mask_mov_epi64(arg[b], lane_of(b, k), at);
        }
    }
    [[gnu::target("avx512f")]] std::size_t column_of(std::size_t k) const {
        __m512i at = _mm512_setzero_si512();
        for (std::size_t b = 0; b < B; ++b) at = _mm512_mask_compress_epi64(at, lane_of(b, k), arg[b]);
        return static_cast<std::size_t>(_mm_cvtsi128_si64(_mm512_castsi512_si128(at)));
    }
};

template <std::size_t B>
struct RowMaxima<B, false> {
    alignas(64) double max[8 * B];
    alignas(64) long long arg[8 * B];

    [[gnu::target("avx512f")]] void fill(std::size_t none) {
        const __m512i nowhere = _mm512_set1_epi64(static_cast<long long>(none));
        for (std::size_t b = 0; b < B; ++b) write(b, _mm512_set1_pd(-1.0), nowhere);
    }
    [[gnu::target("avx512f")]] void read(std::size_t b, __m512d& m, __m512i& g) const {
        m = _mm512_load_pd(max + 8 * b);
        g = _mm512_load_si512(arg + 8 * b);
    }
    [[gnu::target("avx512f")]] void write(std::size_t b, __m512d m, __m512i g) {
        _mm512_store_pd(max + 8 * b, m);
        _mm512_store_si512(arg + 8 * b, g);
    }
    [[gnu::target("avx512f")]] void maxima(__m512d* out) const {
        for (std::size_t b = 0; b < B; ++b) out[b] = _mm512_load_pd(max + 8 * b);
    }
    [[gnu::target("avx512f")]] void set(std::size_t k, __m512d m, std::size_t column) {
        const std::size_t b = k / 8;
        const __mmask8 lane = static_cast<__mmask8>(1u << (k % 8));
        __m512d mb;
        __m512i gb;
        read(b, mb, gb);
        write(b, _mm512_mask_mov_pd(mb, lane, m),
              _mm512_mask_mov_epi64(gb, lane, _mm512_set1_epi64(static_cast<long long>(column))));
    }
    std::size_t column_of(std::size_t k) const { return static_cast<std::size_t>(arg[k]); }
};

// refresh_above and refresh_between for the eight rows k = 8b … 8b + 7 at once,
// from |a(p, k)| and |a(q, k)| after the rotation: the rows in `above` (k < p)
// changed in columns p and q, those in `between` (p < k < q) in column q; the
// others are left alone. Returns the rows that must be scanned again (bit i:
// row 8b + i); their entries keep the old maximum, which no element of the
// row exceeds, until the scan.
//
// The scalar rules come to one test per row. The row's best new element is
// the larger of column p (above p only) and column q, p on a tie, a NaN
// never: it becomes the maximum when larger than the old one, or equal and in
// a column no later than the old one's. Otherwise the old maximum stands,
// unless it sat in column p or q, where it was just replaced: then the row is
// scanned again. (Where the scalar rules rescan a row whose best new element
// is still taken here, the scan would find that same element: every other
// element of the row is below the old maximum, or equal and later.)
[[gnu::target("avx512f")]] inline __mmask8 refresh_block(__m512d vp, __m512d vq, __mmask8 above, __mmask8 between,
                                                          __m512i ip, __m512i iq, __m512d& mx, __m512i& ag) {
    const __mmask8 lanes = above | between;
    // Column p when vp >= vq, or when vq is NaN (ordered comparisons are false on NaN).
    const __mmask8 use_p =
        above & (_mm512_cmp_pd_mask(vp, vq, _CMP_GE_OQ) | _mm512_cmp_pd_mask(vq, vq, _CMP_UNORD_Q));
    const __m512d best = _mm512_mask_mov_pd(vq, use_p, vp);
    const __m512i col = _mm512_mask_mov_epi64(iq, use_p, ip);
    const __mmask8 take = lanes & (_mm512_cmp_pd_mask(best, mx, _CMP_GT_OQ) |
                                   (_mm512_cmp_pd_mask(best, mx, _CMP_EQ_OQ) & _mm512_cmple_epi64_mask(col, ag)));
    const __mmask8 replaced = _mm512_cmpeq_epi64_mask(ag, ip) | _mm512_cmpeq_epi64_mask(ag, iq);
    mx = _mm512_mask_mov_pd(mx, take, best);
    ag = _mm512_mask_mov_epi64(ag, take, col);
    return lanes & replaced & ~take;
}

// rotate_vectors, eight columns of V at a time.
template <std::size_t N>
[[gnu::target("avx512f")]] inline void rotate_vectors_avx512(double* vt, std::size_t p, std::size_t q, double c,
                                                              double s) {
    double* vp = vt + p * N;
    double* vq = vt + q * N;
    const __m512d vc = _mm512_set1_pd(c);
    const __m512d vs = _mm512_set1_pd(s);
    for (std::size_t k = 0; k < N; k += 8) {
        const __m512d u = _mm512_loadu_pd(vp + k);
        const __m512d w = _mm512_loadu_pd(vq + k);
        _mm512_storeu_pd(vp + k, _mm512_sub_pd(_mm512_mul_pd(vc, u), _mm512_mul_pd(vs, w)));
        _mm512_storeu_pd(vq + k, _mm512_add_pd(_mm512_mul_pd(vc, w), _mm512_mul_pd(vs, u)));
    }
}

// factor_and_invert: the Cholesky factorisation and forward substitution, the
// sums of a column of L (or a row of L⁻¹) eight at a time across its
// independent elements: each element is the same sum in the same order.
// L is built transposed (row k of lt holds column k of L), so that the terms
// of a column lie side by side; it is formed in `factor` and replaced there by
// L⁻ᵀ at the end, as the baseline does. L⁻¹ goes into b once b has been read.
//
// A row of L⁻¹ is computed whole: its part above the diagonal comes out +0,
// as the baseline leaves it, and the terms k < j that the baseline skips in
// element (i, j) are products with those zeros, which leave the running value
// (+0, or 1 on the diagonal) unchanged since every L is finite by then.
template <std::size_t N>
[[gnu::target("avx512f")]] bool factor_and_invert_avx512(double* b, double reg, double* factor) {
    constexpr std::size_t B = N / 8;
    double* lt = factor;
    for (std::size_t e = 0; e < N * N; e += 8) _mm512_storeu_pd(lt + e, _mm512_setzero_pd());
    for (std::size_t i = 0; i < N; ++i) {
        double g = b[i * N + i] + reg;
        for (std::size_t k = 0; k < i; ++k) g = g - lt[k * N + i] * lt[k * N + i];
        if (!(g > 0.0)) return false;
        const double d = std::sqrt(g);
        if (d < 1e-15) return false;
        lt[i * N + i] = d;
        // Column i below the diagonal: x(j) = b(j, i) − sum over k < i of L(j, k)·L(i, k).
        const __m512d vd = _mm512_set1_pd(d);
        for (std::size_t blk = (i + 1) / 8; blk < B; ++blk) {
            const __mmask8 below = columns_after(blk, i);  // rows j > i of the column
            __m512d x = _mm512_mask_i64gather_pd(_mm512_setzero_pd(), below,
                                                 _mm512_load_si512(kRowStarts<N>.data() + 8 * blk), b + i, 8);
            for (std::size_t k = 0; k < i; ++k) {
                const __m512d ljk = _mm512_loadu_pd(lt + k * N + 8 * blk);
                x = _mm512_sub_pd(x, _mm512_mul_pd(ljk, _mm512_set1_pd(lt[k * N + i])));
            }
            _mm512_mask_storeu_pd(lt + i * N + 8 * blk, below, _mm512_div_pd(x, vd));
        }
    }

    // L⁻¹ row by row into b: x(j) = [i = j] − sum over k < i of L(i, k)·L⁻¹(k, j),
    // then divided by L(i, i). Blocks past the diagonal's are +0.
    double* inv = b;
    for (std::size_t e = 0; e < N * N; e += 8) _mm512_storeu_pd(inv + e, _mm512_setzero_pd());
    for (std::size_t i = 0; i < N; ++i) {
        const __m512d lii = _mm512_set1_pd(lt[i * N + i]);
        for (std::size_t blk = 0; blk <= i / 8; ++blk) {
            __m512d x = _mm512_mask_mov_pd(_mm512_setzero_pd(), lane_of(blk, i), _mm512_set1_pd(1.0));
            for (std::size_t k = 0; k < i; ++k) {
                const __m512d inv_kj = _mm512_loadu_pd(inv + k * N + 8 * blk);
                x = _mm512_sub_pd(x, _mm512_mul_pd(_mm512_set1_pd(lt[k * N + i]), inv_kj));
            }
            _mm512_storeu_pd(inv + i * N + 8 * blk, _mm512_div_pd(x, lii));
        }
    }
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = 0; j < N; ++j) factor[i * N + j] = inv[j * N + i];
    }
    return true;
}

template <std::size_t N>
[[gnu::target("avx512f")]] bool jacobi_rotations_avx512(EigenWorkspace<N>& ws, std::uint64_t budget,
                                                         double threshold) {
    static_assert(kJacobiAvx512<N>);
    constexpr std::size_t B = kJacobiBlocks<N>;
    double* a = ws.a.data.data();
    double* vt = ws.vt.data.data();

    // Row maxima and their columns, kept out of the workspace (see
    // RowMaxima). The last row has no upper part and stays "none" (-1, N).
    RowMaxima<B> rows;
    rows.fill(N);
    for (std::size_t i = 0; i + 1 < N; ++i) {
        std::size_t arg;
        const __m512d max = scan_row_avx512<N>(a, i, arg);
        rows.set(i, max, arg);
    }

    // Gather offsets of a column: the rows' starts, a constant table.
    const long long* const row_starts = kRowStarts<N>.data();

    // A rotation stores rows p and q whole but leaves columns p and q of the
    // other rows as they were (the baseline writes them too: a scatter of 2N
    // elements, the largest cost of a rotation here). Each row instead carries
    // the number of the rotation that last stored it (0: none yet), and
    // element (i, j) is read from whichever of rows i and j was stored later;
    // from row i when neither was (the input as given) or when both were in
    // the same rotation (the pivot block, 0 in both). That is exactly what the
    // baseline holds at a(i, j).
    // Read by row and by block, so only ever written by whole blocks (a lane
    // written alone and its block read back whole would wait for the store).
    alignas(64) long long stamp_of[N];
    for (std::size_t b = 0; b < B; ++b) _mm512_store_si512(stamp_of + 8 * b, _mm512_setzero_si512());
    auto element = [&](std::size_t i, std::size_t j) {
        return stamp_of[i] >= stamp_of[j] ? a[i * N + j] : a[j * N + i];
    };

    bool converged = false;
    HeldRotation vectors;
    // Rows whose maximum left them in the last rotation: until they are
    // scanned again their entry is the old maximum, a bound on what they hold.
    // The scans wait for the next rotation's angle, whose divisions and square
    // roots leave the machine idle, unless such a row comes first in the pivot
    // search, which is rare.
    std::uint64_t rescan = 0;
    for (std::uint64_t it = 0; it < budget; ++it) {
        double m = std::fabs(element(0, 1));
        std::size_t p = 0;
        std::size_t q = 1;
        {
            __m512d maxima[B];
            rows.maxima(maxima);
            std::size_t row;
            double largest = _mm512_cvtsd_f64(first_max_lanes<B>(maxima, N, row));
            // A bound in first place is made exact and the search repeated. An
            // exact maximum ahead of every bound is the first largest element:
            // no row still to be scanned holds more, or as much in an earlier row.
            while (row < N && (rescan >> row & 1) != 0) {
                std::size_t arg;
                const __m512d max = scan_current_row<N>(a, row, stamp_of, arg);
                rows.set(row, max, arg);
                rescan &= ~(std::uint64_t{1} << row);
                rows.maxima(maxima);
                largest = _mm512_cvtsd_f64(first_max_lanes<B>(maxima, N, row));
            }
            if (largest > m) {
                m = largest;
                p = row;
                q = rows.column_of(row);
            }
        }
        if (m < threshold) {
            converged = true;
            break;
        }

        // Columns p and q, which do not wait for the angle: lane k from row k
        // where that is current, else from row p (or q) itself.
        __m512d x[B];
        __m512d y[B];
        {
            const __m512i stamp_p = _mm512_set1_epi64(stamp_of[p]);
            const __m512i stamp_q = _mm512_set1_epi64(stamp_of[q]);
            for (std::size_t b = 0; b < B; ++b) {
                const __m512i stamps = _mm512_load_si512(stamp_of + 8 * b);
                const __mmask8 own_p = _mm512_cmpge_epi64_mask(stamps, stamp_p);
                const __mmask8 own_q = _mm512_cmpge_epi64_mask(stamps, stamp_q);
                const __m512i starts = _mm512_load_si512(row_starts + 8 * b);
                x[b] = _mm512_mask_i64gather_pd(_mm512_loadu_pd(a + p * N + 8 * b), own_p, starts, a + p, 8);
                y[b] = _mm512_mask_i64gather_pd(_mm512_loadu_pd(a + q * N + 8 * b), own_q, starts, a + q, 8);
            }
        }

        // A diagonal element changes only with its row.
        const auto [c, s, new_pp, new_qq] = jacobi_rotation(a[p * N + p], a[q * N + q], element(p, q));
        // The last rotation's rescans, on the matrix before this rotation
        // changes it, while the angle is computed.
        while (rescan != 0) {
            const std::size_t k = static_cast<std::size_t>(__builtin_ctzll(rescan));
            rescan &= rescan - 1;
            std::size_t arg;
            const __m512d max = scan_current_row<N>(a, k, stamp_of, arg);
            rows.set(k, max, arg);
        }

        const __m512d vc = _mm512_set1_pd(c);
        const __m512d vs = _mm512_set1_pd(s);
        if (vectors.held) rotate_vectors_avx512<N>(vt, vectors.p, vectors.q, vectors.c, vectors.s);
        vectors = HeldRotation{true, p, q, c, s};

        // The rotated columns, stored as rows p and q, then the 2 x 2 pivot
        // block set to its new diagonal and zeros. Rows p and q stay in
        // registers for their maxima and the others'.
        double* ap = a + p * N;
        double* aq = a + q * N;
        for (std::size_t b = 0; b < B; ++b) {
            const __m512d nx = _mm512_sub_pd(_mm512_mul_pd(vc, x[b]), _mm512_mul_pd(vs, y[b]));
            const __m512d ny = _mm512_add_pd(_mm512_mul_pd(vc, y[b]), _mm512_mul_pd(vs, x[b]));
            _mm512_storeu_pd(ap + 8 * b, nx);
            _mm512_storeu_pd(aq + 8 * b, ny);
            x[b] = nx;
            y[b] = ny;
        }
        a[p * N + p] = new_pp;
        a[q * N + q] = new_qq;
        a[p * N + q] = 0.0;
        a[q * N + p] = 0.0;
        {
            const long long now = static_cast<long long>(it) + 1;
            const __m512i at = _mm512_set1_epi64(now);
            for (const std::size_t k : {p, q}) {
                long long* block = stamp_of + k / 8 * 8;
                const __mmask8 lane = static_cast<__mmask8>(1u << (k % 8));
                _mm512_store_si512(block, _mm512_mask_mov_epi64(_mm512_load_si512(block), lane, at));
            }
        }
        // Of the pivot block only a(p, q) = 0 is read from the registers
        // below (in row p's upper part); the other three lanes are passed over.
        for (std::size_t b = 0; b < B; ++b) x[b] = _mm512_mask_mov_pd(x[b], lane_of(b, q), _mm512_setzero_pd());

        // Row maxima: rows above q from the new columns, rows p and q whole.
        {
            // Rows 0 … p − 1, and rows p + 1 … q − 1.
            const std::uint64_t above = (std::uint64_t{1} << p) - 1;
            const std::uint64_t between = ((std::uint64_t{1} << q) - 1) & ~((std::uint64_t{2} << p) - 1);
            const __m512i ip = _mm512_set1_epi64(static_cast<long long>(p));
            const __m512i iq = _mm512_set1_epi64(static_cast<long long>(q));
            for (std::size_t b = 0; b < B && 8 * b < q; ++b) {
                __m512d mx;
                __m512i ag;
                rows.read(b, mx, ag);
                const __mmask8 again = refresh_block(_mm512_abs_pd(x[b]), _mm512_abs_pd(y[b]),
                                                     static_cast<__mmask8>(above >> (8 * b)),
                                                     static_cast<__mmask8>(between >> (8 * b)), ip, iq, mx, ag);
                rows.write(b, mx, ag);
                rescan |= static_cast<std::uint64_t>(again) << (8 * b);
            }
        }
        __m512d mag[B];
        std::size_t arg;
        upper_magnitudes<B>(x, p, mag);
        const __m512d max_p = first_max_lanes<B>(mag, N, arg);
        rows.set(p, max_p, arg);
        upper_magnitudes<B>(y, q, mag);
        const __m512d max_q = first_max_lanes<B>(mag, N, arg);
        rows.set(q, max_q, arg);
    }
    if (vectors.held) rotate_vectors_avx512<N>(vt, vectors.p, vectors.q, vectors.c, vectors.s);

    // The matrix as the baseline leaves it: every element written by a
    // rotation copied into its mirror.
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = i + 1; j < N; ++j) {
            if (stamp_of[i] != stamp_of[j]) {
                const double v = element(i, j);
                a[i * N + j] = v;
                a[j * N + i] = v;
            }
        }
    }
    return converged;
}

}  // namespace tessaline::linalg::detail

TESSALINE_INTRINSICS_END

#endif
