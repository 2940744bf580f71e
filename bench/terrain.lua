-- Rotates over the pre-generated terrain files.
local n = tonumber(os.getenv("BENCH_TILES") or "256")
local side = math.floor(math.sqrt(n))
local i = 0
request = function()
  i = i + 1
  local k = i % (side * side)
  return wrk.format("GET", string.format("/terrain/tilesterrain/8/%d/%d.terrain", k % side, math.floor(k / side)))
end
