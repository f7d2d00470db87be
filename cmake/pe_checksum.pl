#!/usr/bin/perl
# pe_checksum.pl FILE.exe: pads a PE file with zero bytes to a multiple of 8
# and writes its checksum into the optional header, in place. Authenticode
# signing does both (the signature is appended on an 8-byte boundary), and
# removing a signature computes the checksum again; a file that has both
# already is given back byte for byte when a signature is removed, so a
# signed release can be compared with a fresh build of its commit.
use strict;
use warnings;

my $path = shift or die "usage: pe_checksum.pl FILE.exe\n";
open(my $fh, '+<:raw', $path) or die "$path: $!\n";
my $data = do { local $/; <$fh> };
die "$path: not a PE file\n" unless length($data) >= 0x40 && substr($data, 0, 2) eq 'MZ';
my $pe = unpack('V', substr($data, 0x3c, 4));
die "$path: not a PE file\n" unless substr($data, $pe, 4) eq "PE\0\0";
$data .= "\0" x ((8 - length($data) % 8) % 8);
# The checksum field: the optional header follows the 4-byte signature and
# the 20-byte file header; the field is 64 bytes into it (PE32 and PE32+).
my $field = $pe + 24 + 64;
substr($data, $field, 4) = "\0\0\0\0";
# The sum of the file's 16-bit words with the carries folded back in, plus
# the file's length (as Windows' CheckSumMappedFile computes it).
my $sum = 0;
my $chunk = 1 << 16;
for (my $at = 0; $at < length($data); $at += $chunk) {
  $sum += $_ for unpack('v*', substr($data, $at, $chunk));
  $sum = ($sum & 0xffff) + ($sum >> 16) while $sum > 0xffff;
}
$sum = (($sum & 0xffff) + ($sum >> 16)) & 0xffff;
substr($data, $field, 4) = pack('V', ($sum + length($data)) & 0xffffffff);
seek($fh, 0, 0) or die "$path: $!\n";
print {$fh} $data or die "$path: $!\n";
close($fh) or die "$path: $!\n";
