-- The rows of bench/values in Lua: lua5.4 values.lua ROW COUNT [REPEATS] [PAGEFILE]; prints
-- "ROW ns_per_op" (compile: MB/s) for the best of REPEATS runs (processor time).
local row, n, repeats, pagefile = arg[1], tonumber(arg[2]), tonumber(arg[3] or "1"), arg[4]
local src = ""
if pagefile then local f = io.open(pagefile, "rb"); src = "local o = {}\n" .. f:read("a"); f:close() end
local function run_row()
  if row == "int" then
    local x = 0
    for i = 1, n do x = x + 1 end
  elseif row == "append" then
    local s = ""
    for i = 0, n - 1 do if i % 10000 == 0 then s = "" end s = s .. "x" end
  elseif row == "map" then
    local m = {}
    for i = 0, n - 1 do m["k" .. i] = i end
    local t = 0
    for i = 0, n - 1 do t = t + m["k" .. i] end
  elseif row == "compile" then
    for i = 1, n do assert(load(src)) end
  end
end
local best = math.huge
for r = 1, repeats do
  local t0 = os.clock()
  run_row()
  local s = os.clock() - t0
  if s < best then best = s end
end
if row == "compile" then print(string.format("%s %.2f", row, n * (#src - 13) / best / 1e6))
else print(string.format("%s %.1f", row, best * 1e9 / n)) end
