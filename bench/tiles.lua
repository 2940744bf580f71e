-- Rotates over the pre-filled tiles so every request is a store hit.
local n = tonumber(os.getenv("BENCH_TILES") or "256")
local side = math.floor(math.sqrt(n))
local i = 0
request = function()
  i = i + 1
  local k = i % (side * side)
  local x = k % side
  local y = math.floor(k / side)
  return wrk.format("GET", string.format("/wmts/osm?x=%d&y=%d&z=8", x, y))
end
