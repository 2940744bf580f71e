-- Every request names a tile nobody asked for before: each one is a store miss.
-- Tiles come in blocks of 16 rows per column, as a map view asks for them.
local counter = 0
setup = function(thread)
  thread:set("id", counter)
  counter = counter + 1
end
local i = 0
request = function()
  i = i + 1
  local x = math.floor(i / 16)
  local y = (i % 16) + 16 * ((id or 0) + 64 * (os.time() % 100000))
  return wrk.format("GET", string.format("/wmts/ostrel?x=%d&y=%d&z=12", x, y))
end
