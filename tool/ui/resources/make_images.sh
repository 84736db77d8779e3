#!/bin/sh
# Draws the dialog images with ImageMagick. Run from this folder; the outputs are committed so the
# build needs no image tools. Big canvases are scaled down at the end for smooth edges.
set -eu
cd "$(dirname "$0")"

# 110: the dialogs' picture, a blue disc with a white document and an upward arrow (shown at 25 x 25).
convert -size 200x200 xc:none \
    -fill '#157EFB' -draw 'circle 100,100 100,4' \
    -fill white -draw 'roundrectangle 62,48 138,152 8,8' \
    -fill '#157EFB' -draw 'polygon 100,66 126,98 110,98 110,134 90,134 90,98 74,98' \
    -resize 50x50 110.png

# 117: the bar's track; 118: the first value's fill; 119: the second value's fill.
convert -size 40x10 xc:'#E6E9EE' 117.png
convert -size 40x10 xc:'#157EFB' 118.png
convert -size 40x10 xc:'#8CBEFD' 119.png

# 121/122: minimise button, normal and hover; 123/124: close button, normal and hover (34 x 34).
convert -size 136x136 xc:white -stroke '#8A8A8A' -strokewidth 8 -draw 'line 40,68 96,68' -resize 34x34 121.png
convert -size 136x136 xc:white -fill '#ECECEC' -draw 'roundrectangle 4,4 131,131 16,16' \
    -stroke '#333333' -strokewidth 8 -draw 'line 40,68 96,68' -resize 34x34 122.png
convert -size 136x136 xc:white -stroke '#8A8A8A' -strokewidth 8 -draw 'line 44,44 92,92' -draw 'line 92,44 44,92' \
    -resize 34x34 123.png
convert -size 136x136 xc:white -fill '#ECECEC' -draw 'roundrectangle 4,4 131,131 16,16' \
    -stroke '#333333' -strokewidth 8 -draw 'line 44,44 92,92' -draw 'line 92,44 44,92' -resize 34x34 124.png

# 112: the loading animation, twelve frames of a turning ring of dots.
frames=""
i=0
while [ $i -lt 12 ]; do
    draw=""
    j=0
    while [ $j -lt 12 ]; do
        age=$(( (i - j + 12) % 12 ))
        shade=$(( 0x15 + age * 18 )); [ $shade -gt 235 ] && shade=235
        x=$(echo "s(($j)*3.14159265/6)*70+100" | bc -l | cut -d. -f1)
        y=$(echo "100-c(($j)*3.14159265/6)*70" | bc -l | cut -d. -f1)
        colour=$(printf '#%02X%02X%02X' $shade $(( shade + (0x7E - 0x15) * (235 - shade) / (235 - 0x15) )) 251)
        draw="$draw -fill '$colour' -draw 'circle $x,$y $((x + 13)),$y'"
        j=$((j + 1))
    done
    eval convert -size 200x200 xc:white $draw -resize 64x64 "frame_$i.png"
    frames="$frames frame_$i.png"
    i=$((i + 1))
done
convert -delay 8 -loop 0 $frames 112.gif
rm -f $frames
